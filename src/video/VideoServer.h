#pragma once

#include "ChannelEntry.h"
#include "ChannelKey.h"
#include "FrameTally.h"
#include "ListenPlan.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

class ListenRetry;
class QtHttpClientWrapper;
class QtHttpReply;
class QtHttpRequest;
class QtHttpServer;

// Republishes the JPEG snapshots of the configured DVR channels as endless
// MJPEG streams. One HTTP server per video port; every port serves every
// channel and the index pages. A channel is polled only while someone
// watches it: 200 ms after each completed fetch, 1000 ms after a failure.
class VideoServer : public QObject
{
    Q_OBJECT
public:
    static constexpr int PollInterval = 200;
    static constexpr int RetryInterval = 1000;
    // How long a snapshot request keeps its channel polled.
    static constexpr int SnapshotHold = 5000;

    explicit VideoServer(QObject *parent = nullptr);
    ~VideoServer() override;

    // The address and TLS set-up of the video ports; every address and
    // plain HTTP unless set. A plan that is not open keeps them closed.
    void setListenPlan(const ListenPlan &plan) { m_listenPlan = plan; }
    // Builds the channel entries and the servers from the configuration.
    void start();
    // Closes every port and releases every timer and fetcher.
    void stop();

    // For tests: shorter intervals than the ones above.
    void setIntervals(int pollMs, int retryMs);
    // For tests: a port another program holds is tried again this often
    // (5 s by default).
    void setListenRetryInterval(int ms) { m_listenRetryInterval = ms; }

    const QHash<ChannelKey, ChannelEntry> &channels() const { return m_dvrChannels; }
    QList<quint16> ports() const { return m_servers.keys(); }
    int viewerCount() const { return m_clients.size(); }

signals:
    void serverStarted(quint16 port);
    void serverStopped();
    void error(const QString &msg);

protected slots:
    void onServerStarted(quint16 port);
    void onServerStopped();
    void onServerError(const QString &msg);
    void onClientConnected(const QString &guid);
    void onClientDisconnected(const QString &guid);
    void onRequestNeedsReply(QtHttpRequest *request, QtHttpReply *reply);
    void onTimeout();
    void onFetchCompleted();
    void onFetchError(const QString &msg);

private:
    void addChannel(const ChannelKey &key, const QString &url, const QString &user, const QString &password,
                    const QSharedPointer<VideoChannelMetrics> &metrics);
    void openStream(QtHttpRequest *request, QtHttpReply *reply, const ChannelKey &key);
    void openSnapshot(QtHttpRequest *request, QtHttpReply *reply, const ChannelKey &key);
    void startPolling(ChannelEntry &entry, int delayMs);
    // Viewers, waiting snapshot requests, or a recent one.
    bool isWatched(const ChannelEntry &entry) const;
    void answerSnapshots(ChannelEntry &entry, const QByteArray &picture);
    ChannelEntry *entryOf(QObject *object);
    void broadcast(const ChannelEntry &entry, const QByteArray &frame);
    // Every picture leaves through here: a viewer that has not yet taken
    // the previous one gets the newest picture, never a backlog.
    void writeFrame(QtHttpClientWrapper *client, const QByteArray &frame);
    void idle(ChannelEntry &entry);
    // Why a completed fetch is no picture; empty when it is one.
    static QString notAPicture(int status, const QByteArray &body);
    void fetchFailed(ChannelEntry &entry, const QString &reason);

    QByteArray m_loadingImage;
    QHash<quint16, QtHttpServer *> m_servers;
    QHash<quint16, ListenRetry *> m_listenRetries;
    // A keep-alive connection may open several channels one after the
    // other; it leaves all of them when it goes.
    QHash<QString, QSet<ChannelKey>> m_clientChannels;
    QHash<QString, QtHttpClientWrapper *> m_clients;
    QHash<ChannelKey, ChannelEntry> m_dvrChannels;
    FrameTally m_frameTally;
    int m_pollInterval = PollInterval;
    int m_retryInterval = RetryInterval;
    int m_listenRetryInterval = 0;  // 0: ListenRetry's own
    ListenPlan m_listenPlan;
    QElapsedTimer m_clock;
};
