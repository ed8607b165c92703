#pragma once

#include "LayoutState.h"
#include "ListenPlan.h"

#include <QMap>
#include <QMimeDatabase>
#include <QObject>
#include <QString>
#include <QUrl>

class ListenRetry;
class QtHttpReply;
class QtHttpRequest;
class QtHttpServer;

// The events server for alarm IO boards. For every configured board it
// polls the DVR's alarm page every 2 s once a browser has read the board,
// keeps the values scraped from it and sends queued output changes back to
// the DVR, one per completed poll. Its web server serves the boards' pages,
// a JSON read-out of a board ("/read?layout=<id>"), set-event requests
// ("/<id>?outputs=<n>,<v>|...") and an index of the pages. A set event is
// carried out only when it comes from the server's own pages (or from no
// page at all) and fits the board; a refused one gets a 403 or a 400 with a
// short text, and a HEAD request carries nothing out.
class HttpEvents : public QObject
{
    Q_OBJECT
public:
    explicit HttpEvents(QObject *parent = nullptr);
    ~HttpEvents() override;

    // Builds one board per configured IO and starts the web server on the
    // configured events port; a port another program holds is tried again
    // every 5 s until it comes free.
    void start();
    // The address and TLS set-up of the events port, before start(); every
    // address and plain HTTP unless set. A plan that is not open keeps the
    // port closed.
    void setListenPlan(const ListenPlan &plan) { listenPlan = plan; }
    // Stops the web server (and its retries) and discards every board.
    void stop();

    // Queues the output change carried by the URL's "outputs" query item,
    // unless checkSetEvent() refuses it (logged).
    void setEvent(int id, const QUrl &url);
    // Why the set event for board id must not be carried out, or empty when
    // it may; *change is then what it asks for (empty for a request that
    // carries no "outputs" item, or for a board that does not exist).
    QString checkSetEvent(int id, const QUrl &url, QMap<int, int> *change) const;

    // For tests.
    QtHttpServer *httpServer() const { return server; }
    void setListenRetryInterval(int ms) { listenRetryInterval = ms; }
    const LayoutState *layout(int id) const;

signals:
    void pathChanged();
    void portChanged();
    void started(int port);
    void stopped();
    void error(const QString &msg);

private slots:
    void onServerStopped();
    void onServerStarted(quint16 port);
    void onServerError(const QString &msg);
    void onRequestNeedsReply(QtHttpRequest *request, QtHttpReply *reply);
    void onTimeout();
    void onFetchCompleted();
    void onFetchError(const QString &msg);
    void onUpdateCompleted();
    void onUpdateError(const QString &msg);

private:
    LayoutState *layoutOfSender();
    void discardLayouts();
    void sendPendingChange(int id, LayoutState &state);
    void replySetEvent(int id, const QtHttpRequest &request, QtHttpReply *reply);
    void queueChange(int id, const QMap<int, int> &change);

    QtHttpServer *server;
    ListenRetry *listenRetry = nullptr;
    int listenRetryInterval = 0;  // 0: ListenRetry's own
    ListenPlan listenPlan;
    QMimeDatabase mimeDatabase;
    QMap<int, LayoutState> layouts;
};
