#pragma once

#include "SourceSession.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QTimer>

#include <memory>
#include <vector>

#include <gst/rtsp-server/rtsp-server.h>

class MountOutput;

// The streamer's RTSP server: one mount per (source URL, display name) at
// the display name's percent-encoded path, one shared media per mount, one
// source session per source URL whatever the number of mounts and clients.
// Runs on GLib's default main context, which is Qt's event loop here; the
// library calls back from its own client and media threads, and those calls
// are handed to the main thread.
class RelayServer : public QObject
{
    Q_OBJECT
public:
    using Source = QPair<QString, QString>;  // (RTSP URL, display name)

    RelayServer(quint16 port, const SourceSession::Timing &timing, QObject *parent = nullptr);
    ~RelayServer() override;

    // Before start(): one IP address to listen on instead of every IPv4 one.
    void setAddress(const QString &address);
    // Listens on the port; false if it cannot.
    bool start();
    // Makes the mounts; a display name seen before is logged and skipped.
    void setSources(const QList<Source> &sources);

    int mountCount() const;
    int sessionCount() const { return m_sessions.size(); }
    SourceSession *sessionOf(const QString &url) const { return m_sessions.value(url); }

    struct Mount
    {
        QString name;
        QString path;
        SourceSession *session;  // main thread only
        std::shared_ptr<const SourceSession::Gate> gate;
    };
    // What the library's callbacks hold instead of the server, which may be
    // gone when a client or media thread calls: the mounts, and a pointer to
    // the server that only the main thread reads.
    struct Link;

private:
    struct Client
    {
        QString address;
        QSet<const Mount *> playing;
    };

    void mediaConfigured(const Mount *mount, GstRTSPMedia *media, GstElement *appsrc);
    void mediaPrepared(GstRTSPMedia *media);
    void mediaGone(GstRTSPMedia *media);
    void clientConnected(GstRTSPClient *client);
    void clientPlays(GstRTSPClient *client, const Mount *mount);
    void clientStops(GstRTSPClient *client, const Mount *mount);
    void clientClosed(GstRTSPClient *client);
    void endClientsOf(GstRTSPMedia *media);

    void connectLinked(gpointer instance, const char *signal, GCallback callback);

    static void onClientConnected(GstRTSPServer *, GstRTSPClient *client, gpointer link);
    static GstRTSPStatusCode onPreRequest(GstRTSPClient *, GstRTSPContext *ctx, gpointer link);
    static void onPlayRequest(GstRTSPClient *client, GstRTSPContext *ctx, gpointer link);
    static void onTeardownRequest(GstRTSPClient *client, GstRTSPContext *ctx, gpointer link);
    static void onClientClosed(GstRTSPClient *client, gpointer link);
    static void onMediaConfigure(GstRTSPMediaFactory *factory, GstRTSPMedia *media, gpointer link);
    static void onMediaPrepared(GstRTSPMedia *media, gpointer link);
    static void onMediaUnprepared(GstRTSPMedia *media, gpointer link);
    static void onMediaFinalized(gpointer link, GObject *media);

    quint16 m_port;
    QString m_address;
    SourceSession::Timing m_timing;
    GstRTSPServer *m_server;
    guint m_serverSource = 0;
    QHash<QString, SourceSession *> m_sessions;  // by source URL
    std::shared_ptr<Link> m_link;
    QHash<GstRTSPMedia *, MountOutput *> m_outputs;
    QHash<GstRTSPClient *, Client> m_clients;
    QTimer m_cleanupTimer;
};
