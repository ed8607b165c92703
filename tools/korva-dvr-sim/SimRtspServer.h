#pragma once

#include "SimRtspPaths.h"
#include "SnapshotRenderer.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <QVector>

#include <atomic>
#include <memory>
#include <vector>

class DvrSimulator;
typedef struct _GstBuffer GstBuffer;
typedef struct _GstElement GstElement;
typedef struct _GstRTSPServer GstRTSPServer;
typedef struct _GstRTSPMedia GstRTSPMedia;
typedef struct _GstRTSPClient GstRTSPClient;
typedef struct _GstRTSPContext GstRTSPContext;
typedef struct _GstRTSPMediaFactory GstRTSPMediaFactory;
typedef struct _GObject GObject;

// The simulated DVR's RTSP side: H.264 of its live pictures at the paths of
// every RTSP camera type (queries included: the mount points match on path
// and query), one shared stream per path, Basic/Digest credentials when the
// simulator has them, sessions counted per path, and the RTSP fault modes
// (refuse, stall). With a loop length in the configuration, each channel's
// video is encoded once at start and served from memory (benchmarks of the
// serving alone). GLib's default context is Qt's event loop here; the
// library's calls from its own threads are handed to the main thread.
class SimRtspServer : public QObject
{
    Q_OBJECT
public:
    SimRtspServer(DvrSimulator *simulator, QObject *parent = nullptr);
    ~SimRtspServer() override;

    // Listens on 127.0.0.1:port (0: any free port).
    bool listen(quint16 port);
    quint16 port() const { return m_port; }

    struct Mount
    {
        SimRtspServer *server;
        SimRtspPath path;
    };

private:
    struct Feed
    {
        const Mount *mount;
        GstElement *appsrc;
        int next; // the loop's next frame
    };

    bool encodeLoop(int channel);

    void followFaults();
    void pushFrames();
    void mediaConfigured(const Mount *mount, GstRTSPMedia *media, GstElement *appsrc);
    void mediaGone(GstRTSPMedia *media);
    void clientPlays(GstRTSPClient *client, const Mount *mount);
    void clientStops(GstRTSPClient *client, const Mount *mount);
    void clientClosed(GstRTSPClient *client);
    void updateActive();
    const Mount *mountFor(const GstRTSPContext *ctx) const;

    // Library callbacks, from its threads (the status is a GstRTSPStatusCode).
    static void onClientConnected(GstRTSPServer *, GstRTSPClient *client, void *self);
    static int onPreRequest(GstRTSPClient *, GstRTSPContext *ctx, void *self);
    static void onPlayRequest(GstRTSPClient *client, GstRTSPContext *ctx, void *self);
    static void onTeardownRequest(GstRTSPClient *client, GstRTSPContext *ctx, void *self);
    static void onClientClosed(GstRTSPClient *client, void *self);
    static void onMediaConfigure(GstRTSPMediaFactory *, GstRTSPMedia *media, void *mount);
    static void onMediaUnprepared(GstRTSPMedia *media, void *self);
    static void onMediaFinalized(void *self, GObject *media);

    DvrSimulator *m_simulator;
    GstRTSPServer *m_server;
    unsigned m_source = 0;
    quint16 m_port = 0;
    SnapshotRenderer m_renderer;
    std::vector<std::unique_ptr<Mount>> m_mounts;
    QHash<int, QVector<GstBuffer *>> m_loops; // encoded frames per channel
    QHash<GstRTSPMedia *, Feed> m_feeds;
    QHash<GstRTSPClient *, QSet<const Mount *>> m_playing;
    QTimer m_frameTimer;
    QTimer m_cleanupTimer;
    QElapsedTimer m_clock;
    qint64 m_stallAt = -1;
    std::atomic<bool> m_refuse{false};  // read by the library's client threads
};
