// GStreamer first: GLib's headers use "signals" as a name, which Qt's
// keyword macros would rewrite.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include "SimRtspServer.h"

#include "DvrSimulator.h"

#include <QDebug>

#include <cstring>

namespace {

// How often expired sessions are dropped from the session pool.
constexpr int kCleanupIntervalMs = 2000;
constexpr int kMaxSessions = 1000;
// Key under which each media factory carries its Mount; mountFor reads it back.
const char *const kMountKey = "korva-sim-mount";
// Role that ties the auth token to the factory permissions when credentials are set.
const char *const kRole = "viewer";

template <typename F>
void onMainThread(QObject *context, F &&f)
{
    // GStreamer callbacks may run outside the Qt thread; this queues f to run in context's thread,
    // where the feed and playing tables are touched.
    QMetaObject::invokeMethod(context, std::forward<F>(f), Qt::QueuedConnection);
}

// Mount points that tell paths apart by their query too: cameras serve
// /cam/realmonitor?channel=1&subtype=0 and ...channel=2... as different
// streams, where the library's own mount points look at the path alone.
struct SimMountPoints
{
    GstRTSPMountPoints parent;
};
struct SimMountPointsClass
{
    GstRTSPMountPointsClass parent_class;
};

// G_DEFINE_TYPE registers the GObject type and refers to the class_init and init functions below.
G_DEFINE_TYPE(SimMountPoints, sim_mount_points, GST_TYPE_RTSP_MOUNT_POINTS)

// Path and query; a "/" that ends the query is the client's (see SimClient).
gchar *pathWithQuery(const GstRTSPUrl *url)
{
    // Without a path, nullptr: neither the library nor mountFor finds a factory.
    if (!url->abspath)
        return nullptr;
    // An empty or missing query gives the bare path, so /stream1 matches as usual.
    if (!url->query || !*url->query)
        return g_strdup(url->abspath);
    gchar *path = g_strconcat(url->abspath, "?", url->query, nullptr);
    const size_t length = strlen(path);
    // Example: abspath /axis-media/media.amp and query camera=2/ give
    // /axis-media/media.amp?camera=2.
    if (path[length - 1] == '/')
        path[length - 1] = '\0';
    return path;
}

// Installed as make_path, so mount lookups key on path plus query.
gchar *makePathWithQuery(GstRTSPMountPoints *, const GstRTSPUrl *url)
{
    return pathWithQuery(url);
}

void sim_mount_points_class_init(SimMountPointsClass *klass)
{
    GST_RTSP_MOUNT_POINTS_CLASS(klass)->make_path = &makePathWithQuery;
}

void sim_mount_points_init(SimMountPoints *)
{
}

// Clients that play the aggregate control URL of a path with a query send
// it with a "/" after the query (.../media.amp?camera=2/); the library's
// clients take that "/" for part of the path and answer 460. This client
// drops it.
struct SimClient
{
    GstRTSPClient parent;
};
struct SimClientClass
{
    GstRTSPClientClass parent_class;
};

G_DEFINE_TYPE(SimClient, sim_client, GST_TYPE_RTSP_CLIENT)

gchar *clientPath(GstRTSPClient *, const GstRTSPUrl *url)
{
    // The same path building as the mount points, so client and mount points agree on the key.
    return pathWithQuery(url);
}

void sim_client_class_init(SimClientClass *klass)
{
    GST_RTSP_CLIENT_CLASS(klass)->make_path_from_uri = &clientPath;
}

void sim_client_init(SimClient *)
{
}

// The server that makes such clients, set up as the library's own.
struct SimServerObject
{
    GstRTSPServer parent;
};
struct SimServerObjectClass
{
    GstRTSPServerClass parent_class;
};

G_DEFINE_TYPE(SimServerObject, sim_server_object, GST_TYPE_RTSP_SERVER)

GstRTSPClient *createClient(GstRTSPServer *server)
{
    // The getters each return a new reference. The setters take their own, so the loop below drops
    // the getters' references; auth is null without credentials, hence the check.
    auto *client = GST_RTSP_CLIENT(g_object_new(sim_client_get_type(), nullptr));
    GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(server);
    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(server);
    GstRTSPAuth *auth = gst_rtsp_server_get_auth(server);
    GstRTSPThreadPool *threads = gst_rtsp_server_get_thread_pool(server);
    gst_rtsp_client_set_session_pool(client, pool);
    gst_rtsp_client_set_mount_points(client, mounts);
    gst_rtsp_client_set_auth(client, auth);
    gst_rtsp_client_set_thread_pool(client, threads);
    for (gpointer object : {gpointer(pool), gpointer(mounts), gpointer(auth), gpointer(threads)}) {
        if (object)
            g_object_unref(object);
    }
    return client;
}

void sim_server_object_class_init(SimServerObjectClass *klass)
{
    // Makes the server create SimClient objects, so the trailing '/' handling applies to every
    // connection.
    GST_RTSP_SERVER_CLASS(klass)->create_client = &createClient;
}

void sim_server_object_init(SimServerObject *)
{
}

// Hands a picture to GStreamer without copying it: the buffer keeps the
// image's (shared) data alive.
GstBuffer *wrap(const QImage &image)
{
    // The heap QImage belongs to the buffer: the destroy callback deletes it when GStreamer
    // releases the memory, which is flagged read-only because it is the image's own bytes.
    auto *kept = new QImage(image);
    return gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<uchar *>(kept->constBits()),
                                       gsize(kept->sizeInBytes()), 0, gsize(kept->sizeInBytes()), kept,
                                       [](gpointer p) { delete static_cast<QImage *>(p); });
}

} // namespace

// Sets up everything except the listening socket: the custom server and mount points, optional
// auth, one media factory per path, and the timers. listen must be called to serve.
SimRtspServer::SimRtspServer(DvrSimulator *simulator, QObject *parent)
    : QObject(parent)
    , m_simulator(simulator)
    , m_server(GST_RTSP_SERVER(g_object_new(sim_server_object_get_type(), nullptr)))
    , m_renderer(simulator->config().size, simulator->config().quality, simulator->config().name)
{
    m_clock.start();
    const SimConfig &config = simulator->config();
    // RTSP is bound to loopback only.
    gst_rtsp_server_set_address(m_server, "127.0.0.1");
    GstRTSPMountPoints *mounts = GST_RTSP_MOUNT_POINTS(g_object_new(sim_mount_points_get_type(), nullptr));
    gst_rtsp_server_set_mount_points(m_server, mounts);
    GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(m_server);
    // The pool getter returns a reference, released right after the cap is set.
    gst_rtsp_session_pool_set_max_sessions(pool, kMaxSessions);
    g_object_unref(pool);

    // Either credential being non-empty turns auth on for every factory.
    const bool withAuth = !config.user.isEmpty() || !config.password.isEmpty();
    if (withAuth) {
        GstRTSPAuth *auth = gst_rtsp_auth_new();
        // Basic and Digest are both offered, backed by the same user and password and mapped to a
        // token carrying kRole.
        gst_rtsp_auth_set_supported_methods(auth, GstRTSPAuthMethod(GST_RTSP_AUTH_BASIC | GST_RTSP_AUTH_DIGEST));
        GstRTSPToken *token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kRole, nullptr);
        const QByteArray user = config.user.toUtf8();
        const QByteArray password = config.password.toUtf8();
        gchar *basic = gst_rtsp_auth_make_basic(user.constData(), password.constData());
        gst_rtsp_auth_add_basic(auth, basic, token);
        g_free(basic);
        gst_rtsp_auth_add_digest(auth, user.constData(), password.constData(), token);
        gst_rtsp_token_unref(token);
        gst_rtsp_server_set_auth(m_server, auth);
        g_object_unref(auth);
    }

    const int fps = config.fps;
    // The loop's frames come encoded: the payloader alone remains.
    const QByteArray loopLaunch =
        "( appsrc name=src is-live=true format=time do-timestamp=true block=false max-bytes=33554432 "
        "caps=video/x-h264,stream-format=byte-stream,alignment=au ! rtph264pay name=pay0 pt=96 config-interval=-1 )";
    // Live mode encodes raw BGRx frames at the configured size and rate. key-int-max of two
    // seconds' frames, e.g. 30 at 15 fps, sets the longest gap between key frames.
    const QByteArray liveLaunch = QStringLiteral(
        "( appsrc name=src is-live=true format=time do-timestamp=true block=false max-bytes=33554432 "
        "caps=video/x-raw,format=BGRx,width=%1,height=%2,framerate=%3/1 ! videoconvert ! "
        "x264enc tune=zerolatency speed-preset=ultrafast bitrate=%4 key-int-max=%5 ! "
        "rtph264pay name=pay0 pt=96 config-interval=-1 )")
                                  .arg(config.size.width())
                                  .arg(config.size.height())
                                  .arg(fps)
                                  .arg(config.bitrateKbps)
                                  .arg(fps * 2)
                                  .toUtf8();
    for (const SimRtspPath &path : SimRtspPaths::all(config.channels)) {
        // unique_ptr keeps each Mount at a fixed address; factories, signal handlers and feeds
        // hold raw Mount pointers.
        m_mounts.push_back(std::make_unique<Mount>(Mount{this, path}));
        Mount *mount = m_mounts.back().get();
        GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new();
        // Every factory runs the same launch string; the Mount alone decides which channel and
        // profile the media is fed.
        gst_rtsp_media_factory_set_launch(factory, (config.rtspLoopS > 0 ? loopLaunch : liveLaunch).constData());
        // Shared: all clients of one path get one media and so one appsrc feed.
        gst_rtsp_media_factory_set_shared(factory, TRUE);
        gst_rtsp_media_factory_set_suspend_mode(factory, GST_RTSP_SUSPEND_MODE_NONE);
        if (withAuth)
            gst_rtsp_media_factory_add_role(factory, kRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                            GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
        // The Mount is stored on the factory for mountFor and also passed to media-configure as
        // user data.
        g_object_set_data(G_OBJECT(factory), kMountKey, mount);
        g_signal_connect(factory, "media-configure", G_CALLBACK(&SimRtspServer::onMediaConfigure), mount);
        gst_rtsp_mount_points_add_factory(mounts, path.path.constData(), factory);
    }
    // The server holds its own reference to the mount points from set_mount_points, so this one
    // can go.
    g_object_unref(mounts);
    // client-connected hooks each new client's request signals to this object.
    g_signal_connect(m_server, "client-connected", G_CALLBACK(&SimRtspServer::onClientConnected), this);

    m_frameTimer.setTimerType(Qt::PreciseTimer);
    // Whole milliseconds: 15 fps gives 1000 / 15 = 66 ms per tick.
    m_frameTimer.setInterval(1000 / fps);
    connect(&m_frameTimer, &QTimer::timeout, this, &SimRtspServer::pushFrames);
    m_cleanupTimer.setInterval(kCleanupIntervalMs);
    // Every kCleanupIntervalMs, sessions whose timeout has passed are removed from the pool.
    connect(&m_cleanupTimer, &QTimer::timeout, this, [this] {
        GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(m_server);
        gst_rtsp_session_pool_cleanup(pool);
        g_object_unref(pool);
    });
    connect(simulator, &DvrSimulator::faultsChanged, this, &SimRtspServer::followFaults);
    // Applies the faults current at start-up before any client comes.
    followFaults();
}

// Removes the listening source first, then the handlers that point at this object, then all
// clients. The appsrc and loop-buffer references go next, and the server last.
SimRtspServer::~SimRtspServer()
{
    if (m_source)
        g_source_remove(m_source);
    g_signal_handlers_disconnect_by_data(m_server, this);
    gst_rtsp_server_client_filter(
        m_server, [](GstRTSPServer *, GstRTSPClient *, gpointer) { return GST_RTSP_FILTER_REMOVE; }, nullptr);
    for (const Feed &feed : qAsConst(m_feeds))
        gst_object_unref(feed.appsrc);
    for (const QVector<GstBuffer *> &loop : qAsConst(m_loops)) {
        for (GstBuffer *buffer : loop)
            gst_buffer_unref(buffer);
    }
    g_object_unref(m_server);
}

bool SimRtspServer::listen(quint16 port)
{
    // Loops are encoded for every channel before the port opens, so they exist before any client
    // can connect; one failure makes listen fail.
    if (m_simulator->config().rtspLoopS > 0) {
        const int channels = qMin(m_simulator->config().channels, SimRtspPaths::kMaxChannels);
        for (int channel = 1; channel <= channels; ++channel) {
            if (!encodeLoop(channel))
                return false;
        }
    }
    // Port 0 lets the system choose; the bound port is read back into m_port once the source
    // exists.
    gst_rtsp_server_set_service(m_server, QByteArray::number(port).constData());
    GError *error = nullptr;
    GSource *source = gst_rtsp_server_create_source(m_server, nullptr, &error);
    if (!source) {
        qWarning().noquote() << "cannot listen for RTSP:" << (error ? error->message : "");
        g_clear_error(&error);
        return false;
    }
    // The source id is kept so the destructor can remove it.
    m_source = g_source_attach(source, nullptr);
    g_source_unref(source);
    m_port = quint16(gst_rtsp_server_get_bound_port(m_server));
    // pushFrames returns at once until a media has been configured and m_feeds is no longer empty.
    m_frameTimer.start();
    m_cleanupTimer.start();
    return true;
}

// Draws and encodes the channel's loop with the live stream's encoder
// settings. The encoder (tuned for no latency) gives each frame back before
// the next few are drawn, so few raw pictures are held at a time.
bool SimRtspServer::encodeLoop(int channel)
{
    const SimConfig &config = m_simulator->config();
    // e.g. rtspLoopS 4 at 15 fps gives 60 frames.
    const int frames = config.rtspLoopS * config.fps;
    const QByteArray description = QStringLiteral(
        "appsrc name=src format=time block=false max-bytes=0 "
        "caps=video/x-raw,format=BGRx,width=%1,height=%2,framerate=%3/1 ! videoconvert ! "
        "x264enc tune=zerolatency speed-preset=ultrafast bitrate=%4 key-int-max=%5 ! "
        "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=sink sync=false")
                                       .arg(config.size.width())
                                       .arg(config.size.height())
                                       .arg(config.fps)
                                       .arg(config.bitrateKbps)
                                       .arg(config.fps * 2)
                                       .toUtf8();
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description.constData(), &error);
    if (!pipeline) {
        qWarning().noquote() << "cannot encode the RTSP loop:" << (error ? error->message : "");
        g_clear_error(&error);
        return false;
    }
    g_clear_error(&error);
    GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    // operator[] creates the channel's vector; encoded buffers are appended in output order.
    QVector<GstBuffer *> &loop = m_loops[channel];
    constexpr GstClockTime kWait = 10 * GST_SECOND;
    // take waits up to wait for one encoded frame and keeps a reference to its buffer; it returns
    // false when no sample comes.
    const auto take = [&loop, sink](GstClockTime wait) {
        GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), wait);
        if (!sample)
            return false;
        loop.append(gst_buffer_ref(gst_sample_get_buffer(sample)));
        gst_sample_unref(sample);
        return true;
    };
    bool ok = gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    // At 15 fps each frame lasts GST_SECOND / 15, about 66.7 ms, and frame i is stamped i times
    // that.
    const GstClockTime duration = GST_SECOND / GstClockTime(config.fps);
    for (int i = 0; ok && i < frames; ++i) {
        GstBuffer *buffer = wrap(m_renderer.picture(channel));
        GST_BUFFER_PTS(buffer) = GstClockTime(i) * duration;
        GST_BUFFER_DURATION(buffer) = duration;
        ok = gst_app_src_push_buffer(GST_APP_SRC(src), buffer) == GST_FLOW_OK;
        // At most four frames stay inside the encoder: after pushing frame i, output is pulled
        // until i + 1 - loop.size() is 4 or less. e.g. pushing frame 9 with 5 received pulls one
        // more.
        while (ok && i + 1 - loop.size() > 4)
            ok = take(kWait);
    }
    // End of stream lets the encoder flush, so its last frames come out for the loop below.
    if (ok)
        gst_app_src_end_of_stream(GST_APP_SRC(src));
    // Every drawn picture must come back as one sample; a missing one ends in a 10 s timeout and
    // failure.
    while (ok && loop.size() < frames)
        ok = take(kWait);
    // The pipeline and element references are released on success and failure alike; buffers
    // already in m_loops keep their own references.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    if (!ok)
        qWarning().noquote() << "cannot encode the RTSP loop of channel" << channel;
    return ok;
}

void SimRtspServer::followFaults()
{
    const SimFaults faults = m_simulator->faults();
    // m_refuse is atomic because onPreRequest reads it from the library's callbacks.
    m_refuse.store(faults.rtspRefuse);
    // The stall counts from this call: 5 s set at 120000 ms since start stops frames at 125000 ms.
    // -1 keeps frames flowing.
    m_stallAt = faults.rtspStallS < 0 ? -1 : m_clock.elapsed() + qint64(faults.rtspStallS) * 1000;
}

void SimRtspServer::pushFrames()
{
    // A stall only stops pushing; connections and sessions stay up.
    if (m_feeds.isEmpty() || (m_stallAt >= 0 && m_clock.elapsed() >= m_stallAt))
        return;
    if (!m_loops.isEmpty()) {
        // The next encoded frame of each feed's loop, from the start for a
        // new feed (a key frame); the library stamps it with the running time.
        for (Feed &feed : m_feeds) {
            const QVector<GstBuffer *> &loop = m_loops.value(feed.mount->path.channel);
            if (loop.isEmpty())
                continue;
            // A copy, because each push takes ownership of its buffer while the loop's buffers are
            // reused on every round.
            GstBuffer *buffer = gst_buffer_copy(loop.at(feed.next));
            GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
            GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
            GST_BUFFER_OFFSET(buffer) = GST_BUFFER_OFFSET_NONE;
            // Wraps around: in a 60-frame loop, index 59 is followed by 0.
            feed.next = (feed.next + 1) % loop.size();
            gst_app_src_push_buffer(GST_APP_SRC(feed.appsrc), buffer);
        }
        return;
    }
    // One picture per channel and profile per tick, whatever the number of
    // paths that show it.
    QHash<QPair<int, QByteArray>, QImage> pictures;
    for (const Feed &feed : qAsConst(m_feeds)) {
        const auto key = qMakePair(feed.mount->path.channel, feed.mount->path.profile);
        auto it = pictures.find(key);
        // Feeds that share a channel and profile reuse the picture already drawn this tick.
        if (it == pictures.end())
            it = pictures.insert(key, m_renderer.picture(key.first, key.second));
        // The same image may back buffers on several feeds; each buffer keeps its own reference to
        // it.
        gst_app_src_push_buffer(GST_APP_SRC(feed.appsrc), wrap(it.value()));
    }
}

// Resolves a request URI to its Mount the way the server does: make_path, with the query, then a
// match on the mount points. Returns nullptr if nothing matches.
const SimRtspServer::Mount *SimRtspServer::mountFor(const GstRTSPContext *ctx) const
{
    if (!ctx || !ctx->uri)
        return nullptr;
    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(m_server);
    gchar *path = gst_rtsp_mount_points_make_path(mounts, ctx->uri);
    GstRTSPMediaFactory *factory = path ? gst_rtsp_mount_points_match(mounts, path, nullptr) : nullptr;
    g_free(path);
    g_object_unref(mounts);
    if (!factory)
        return nullptr;
    const auto *mount = static_cast<const Mount *>(g_object_get_data(G_OBJECT(factory), kMountKey));
    // The factory reference from match is dropped; the Mount itself lives on in m_mounts.
    g_object_unref(factory);
    return mount;
}

void SimRtspServer::onClientConnected(GstRTSPServer *, GstRTSPClient *client, void *self)
{
    // Each hook gets this server as user data.
    g_signal_connect(client, "pre-describe-request", G_CALLBACK(&SimRtspServer::onPreRequest), self);
    g_signal_connect(client, "pre-setup-request", G_CALLBACK(&SimRtspServer::onPreRequest), self);
    g_signal_connect(client, "pre-play-request", G_CALLBACK(&SimRtspServer::onPreRequest), self);
    g_signal_connect(client, "play-request", G_CALLBACK(&SimRtspServer::onPlayRequest), self);
    g_signal_connect(client, "teardown-request", G_CALLBACK(&SimRtspServer::onTeardownRequest), self);
    g_signal_connect(client, "closed", G_CALLBACK(&SimRtspServer::onClientClosed), self);
}

int SimRtspServer::onPreRequest(GstRTSPClient *, GstRTSPContext *, void *self)
{
    // A pre-request handler's status decides the answer, so DESCRIBE, SETUP and PLAY get 503 while
    // rtspRefuse is set.
    return static_cast<SimRtspServer *>(self)->m_refuse.load() ? GST_RTSP_STS_SERVICE_UNAVAILABLE : GST_RTSP_STS_OK;
}

void SimRtspServer::onPlayRequest(GstRTSPClient *client, GstRTSPContext *ctx, void *self)
{
    auto *server = static_cast<SimRtspServer *>(self);
    // The Mount is looked up here; the bookkeeping is queued to the Qt thread.
    if (const Mount *mount = server->mountFor(ctx))
        onMainThread(server, [server, client, mount] { server->clientPlays(client, mount); });
}

void SimRtspServer::onTeardownRequest(GstRTSPClient *client, GstRTSPContext *ctx, void *self)
{
    auto *server = static_cast<SimRtspServer *>(self);
    if (const Mount *mount = server->mountFor(ctx))
        onMainThread(server, [server, client, mount] { server->clientStops(client, mount); });
}

void SimRtspServer::onClientClosed(GstRTSPClient *client, void *self)
{
    auto *server = static_cast<SimRtspServer *>(self);
    onMainThread(server, [server, client] { server->clientClosed(client); });
}

void SimRtspServer::onMediaConfigure(GstRTSPMediaFactory *, GstRTSPMedia *media, void *data)
{
    const auto *mount = static_cast<const Mount *>(data);
    SimRtspServer *server = mount->server;
    // Runs when a factory builds its shared media. The appsrc reference from gst_bin_get_by_name
    // is handed to mediaConfigured, which keeps it in the feed.
    GstElement *element = gst_rtsp_media_get_element(media);
    GstElement *appsrc = gst_bin_get_by_name(GST_BIN(element), "src");
    gst_object_unref(element);
    if (!appsrc)
        return;
    // Both unpreparing and finalisation remove the feed; mediaGone ignores the second call.
    g_signal_connect(media, "unprepared", G_CALLBACK(&SimRtspServer::onMediaUnprepared), server);
    g_object_weak_ref(G_OBJECT(media), &SimRtspServer::onMediaFinalized, server);
    onMainThread(server, [server, mount, media, appsrc] { server->mediaConfigured(mount, media, appsrc); });
}

void SimRtspServer::onMediaUnprepared(GstRTSPMedia *media, void *self)
{
    auto *server = static_cast<SimRtspServer *>(self);
    onMainThread(server, [server, media] { server->mediaGone(media); });
}

void SimRtspServer::onMediaFinalized(void *self, GObject *media)
{
    auto *server = static_cast<SimRtspServer *>(self);
    // The pointer serves only as a key into m_feeds.
    auto *key = reinterpret_cast<GstRTSPMedia *>(media);
    onMainThread(server, [server, key] { server->mediaGone(key); });
}

void SimRtspServer::mediaConfigured(const Mount *mount, GstRTSPMedia *media, GstElement *appsrc)
{
    // A media configured again replaces its feed: the old appsrc reference is released, and the
    // new feed starts at loop frame 0.
    auto it = m_feeds.find(media);
    if (it != m_feeds.end())
        gst_object_unref(it->appsrc);
    m_feeds.insert(media, Feed{mount, appsrc, 0});
}

void SimRtspServer::mediaGone(GstRTSPMedia *media)
{
    const auto it = m_feeds.find(media);
    if (it == m_feeds.end())
        return;
    gst_object_unref(it->appsrc);
    m_feeds.erase(it);
}

void SimRtspServer::clientPlays(GstRTSPClient *client, const Mount *mount)
{
    // operator[] adds an empty set for a new client; a repeated PLAY of the same mount by one
    // client is counted once.
    QSet<const Mount *> &playing = m_playing[client];
    if (playing.contains(mount))
        return;
    playing.insert(mount);
    // Records the play under its path in the simulator's RTSP statistics.
    m_simulator->rtspStats().count(mount->path.path);
    updateActive();
}

void SimRtspServer::clientStops(GstRTSPClient *client, const Mount *mount)
{
    const auto it = m_playing.find(client);
    // remove returns false when the mount was not playing, and then nothing is updated.
    if (it != m_playing.end() && it->remove(mount))
        updateActive();
}

void SimRtspServer::clientClosed(GstRTSPClient *client)
{
    // Drops every mount the client had playing.
    if (m_playing.remove(client))
        updateActive();
}

void SimRtspServer::updateActive()
{
    // The active count is the number of (client, mount) pairs playing; two clients on one path
    // count 2.
    int active = 0;
    for (const auto &set : qAsConst(m_playing))
        active += set.size();
    m_simulator->setRtspActive(active);
}
