/*
 * Serves each configured source over RTSP: setSources makes one SourceSession per URL and one
 * shared media factory per display name, whose launch line builds a korvarelaysrc named pay0.
 * Library signals reach static on* callbacks that hold a heap LinkRef and use Link::post to rerun
 * their work on the main thread if the server still exists. When a media is configured,
 * mediaConfigured wraps its appsrc in a MountOutput, keyed by the media, and attaches it to the
 * mount's session. mediaGone detaches and deletes that output when the media is unprepared or
 * finalized. Client connects, plays, teardowns and closes are tracked for logging and for the
 * client limit.
 */
#include "RelayServer.h"

#include "MountOutput.h"
#include "MountPath.h"
#include "RelaySource.h"
#include "RtspUrl.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>

namespace {

// The timer at the end of the constructor purges expired sessions at this interval.
constexpr int kCleanupIntervalMs = 2000;
// Upper bound handed to the session pool; the pool itself enforces it.
constexpr int kMaxSessions = 1000;
// Connections at once; beyond this a new one is closed at once.
constexpr int kMaxClients = 500;
// Time for the end of stream (RTCP BYE) to reach the clients of a failed
// source before their connections are closed.
constexpr int kEndGraceMs = 500;
// Key under which each factory stores its Mount pointer, read back by mountFor and
// onMediaConfigure.
const char *const kMountKey = "korva-mount";

using LinkRef = std::shared_ptr<RelayServer::Link>;

// The user data of every linked signal is a heap LinkRef made by connectLinked or
// onMediaConfigure, so this cast holds for all of them.
LinkRef &linkOf(gpointer data)
{
    return *static_cast<LinkRef *>(data);
}

// Destroy notify for g_signal_connect_data: frees that handler's LinkRef copy and so releases its
// share of the Link.
void dropLink(gpointer data, GClosure *)
{
    delete static_cast<LinkRef *>(data);
}

// Carries the media to look for through two nested session filters and records whether any session
// of a client holds it.
struct MediaMatch
{
    GstRTSPMedia *media;
    bool found = false;
};

GstRTSPFilterResult matchSessionMedia(GstRTSPSession *, GstRTSPSessionMedia *sessionMedia, gpointer data)
{
    auto *match = static_cast<MediaMatch *>(data);
    if (gst_rtsp_session_media_get_media(sessionMedia) == match->media)
        match->found = true;
    // Every session media is kept; the filters only search.
    return GST_RTSP_FILTER_KEEP;
}

GstRTSPFilterResult matchSession(GstRTSPClient *, GstRTSPSession *session, gpointer data)
{
    // Every session is kept as well; the search goes one level deeper into its medias.
    gst_rtsp_session_filter(session, &matchSessionMedia, data);
    return GST_RTSP_FILTER_KEEP;
}

// Server-level filter: a client with any session on the media is removed from the server; all
// others stay.
GstRTSPFilterResult removeClientOfMedia(GstRTSPServer *, GstRTSPClient *client, gpointer media)
{
    MediaMatch match{static_cast<GstRTSPMedia *>(media)};
    gst_rtsp_client_session_filter(client, &matchSession, &match);
    return match.found ? GST_RTSP_FILTER_REMOVE : GST_RTSP_FILTER_KEEP;
}

} // namespace

struct RelayServer::Link
{
    // Cleared once the server object is destroyed, so a call queued by post after that does
    // nothing.
    QPointer<RelayServer> server;  // main thread only
    // Owned reference taken in the constructor, released in ~Link.
    GstRTSPMountPoints *mounts = nullptr;
    // The Link outlives the server while any handler or queued call holds a LinkRef, and
    // unique_ptr keeps each Mount at a fixed address, so Mount pointers captured in callbacks stay
    // valid.
    std::vector<std::unique_ptr<Mount>> mountList;

    ~Link()
    {
        if (mounts)
            g_object_unref(mounts);
    }

    // Called from the library's threads: f runs on the main thread, with the
    // server if it still exists.
    template <typename F>
    static void post(const LinkRef &link, F &&f)
    {
        // Without an application object there is no event loop to run f, so the call is dropped.
        QCoreApplication *app = QCoreApplication::instance();
        if (!app)
            return;
        // The lambda holds a copy of link, keeping the Link and its mounts alive until it runs.
        QMetaObject::invokeMethod(
            app,
            [link, f = std::forward<F>(f)] {
                if (RelayServer *server = link->server)
                    f(server);
            },
            Qt::QueuedConnection);
    }

    // Matches the request path against the mount points; null when there is no URI, no matching
    // factory, or no Mount stored on it.
    const Mount *mountFor(const GstRTSPContext *ctx) const
    {
        if (!ctx || !ctx->uri || !ctx->uri->abspath)
            return nullptr;
        GstRTSPMediaFactory *factory = gst_rtsp_mount_points_match(mounts, ctx->uri->abspath, nullptr);
        if (!factory)
            return nullptr;
        const auto *mount = static_cast<const Mount *>(g_object_get_data(G_OBJECT(factory), kMountKey));
        // The match returned a new reference; the Mount survives the unref because the Link owns
        // it, not the factory.
        g_object_unref(factory);
        return mount;
    }
};

RelayServer::RelayServer(quint16 port, const SourceSession::Timing &timing, QObject *parent)
    : QObject(parent), m_port(port), m_timing(timing), m_server(gst_rtsp_server_new()), m_link(std::make_shared<Link>())
{
    // Registered before any factory can launch korvarelaysrc.
    RelaySource::registerElement();
    m_link->server = this;
    m_link->mounts = gst_rtsp_server_get_mount_points(m_server);
    // Every IPv4 address until setAddress replaces it.
    gst_rtsp_server_set_address(m_server, "0.0.0.0");
    gst_rtsp_server_set_service(m_server, QByteArray::number(port).constData());
    GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(m_server);
    gst_rtsp_session_pool_set_max_sessions(pool, kMaxSessions);
    g_object_unref(pool);
    // Connected after m_link->server is set, so the first client finds the server.
    connectLinked(m_server, "client-connected", G_CALLBACK(&RelayServer::onClientConnected));

    // Sessions of clients that vanished without a TEARDOWN expire here.
    m_cleanupTimer.setInterval(kCleanupIntervalMs);
    connect(&m_cleanupTimer, &QTimer::timeout, this, [this] {
        GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(m_server);
        gst_rtsp_session_pool_cleanup(pool);
        g_object_unref(pool);
    });
}

RelayServer::~RelayServer()
{
    // The timer and the listening source go first, so nothing new arrives while clients, outputs
    // and sessions are torn down.
    m_cleanupTimer.stop();
    if (m_serverSource)
        g_source_remove(m_serverSource);
    gst_rtsp_server_client_filter(m_server, [](GstRTSPServer *, GstRTSPClient *, gpointer) {
        return GST_RTSP_FILTER_REMOVE;
    }, nullptr);
    for (MountOutput *output : qAsConst(m_outputs))
        delete output;
    m_outputs.clear();
    qDeleteAll(m_sessions);
    // m_link can outlive this: handlers still holding it find a null server and drop their work.
    g_object_unref(m_server);
}

int RelayServer::mountCount() const
{
    return int(m_link->mountList.size());
}

// Each connection gets its own LinkRef, freed by dropLink when the handler is disconnected, so the
// Link lives as long as any handler can still fire.
void RelayServer::connectLinked(gpointer instance, const char *signal, GCallback callback)
{
    g_signal_connect_data(instance, signal, callback, new LinkRef(m_link), &dropLink, GConnectFlags(0));
}

void RelayServer::setAddress(const QString &address)
{
    m_address = address;
    gst_rtsp_server_set_address(m_server, address.toUtf8().constData());
}

bool RelayServer::start()
{
    GError *error = nullptr;
    // A null context is the default main context, the one the event loop runs.
    GSource *source = gst_rtsp_server_create_source(m_server, nullptr, &error);
    if (!source) {
        qInfo().noquote() << QStringLiteral("Cannot listen for RTSP on port %1: %2")
                                 .arg(QString::number(m_port), error ? QString::fromUtf8(error->message) : QString());
        g_clear_error(&error);
        return false;
    }
    // The source id is kept so the destructor can remove it.
    m_serverSource = g_source_attach(source, nullptr);
    g_source_unref(source);
    // Session cleanup runs only once the server is listening.
    m_cleanupTimer.start();
    if (m_address.isEmpty())
        qInfo().noquote() << QStringLiteral("Listening for RTSP on port %1").arg(m_port);
    else
        qInfo().noquote() << QStringLiteral("Listening for RTSP on port %1 (%2)").arg(QString::number(m_port), m_address);
    return true;
}

void RelayServer::setSources(const QList<Source> &sources)
{
    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(m_server);
    for (const Source &source : sources) {
        const QString &url = source.first;
        const QString &name = source.second;
        const QString path = MountPath::fromDisplayName(name);
        // Names are checked against every existing mount, those from earlier calls included, so a
        // repeated name is skipped even under another URL.
        bool taken = false;
        for (const auto &mount : m_link->mountList)
            taken = taken || mount->name == name;
        if (taken) {
            qInfo().noquote() << QStringLiteral("Duplicate display name %1: skipped (%2)")
                                     .arg(name, RtspUrl::masked(url));
            continue;
        }
        // Reference into the hash: a URL seen before reuses its session, a new one inserts null
        // and gets a session parented to the server.
        SourceSession *&session = m_sessions[url];
        if (!session)
            session = new SourceSession(url, m_timing, this);
        session->addName(name);

        // The Mount lives on the heap, so its address stays fixed for the factory data and the
        // callbacks even when the vector grows.
        m_link->mountList.push_back(std::make_unique<Mount>(Mount{name, path, session, session->gate()}));
        Mount *mount = m_link->mountList.back().get();
        GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new();
        gst_rtsp_media_factory_set_launch(factory, "( korvarelaysrc name=pay0 )");
        // Shared: all clients of a mount play one media, so one MountOutput feeds them all.
        gst_rtsp_media_factory_set_shared(factory, TRUE);
        gst_rtsp_media_factory_set_suspend_mode(factory, GST_RTSP_SUSPEND_MODE_NONE);
        gst_rtsp_media_factory_set_latency(factory, 0);
        // Stored before the factory is added, so no media-configure can find the factory without
        // its Mount.
        g_object_set_data(G_OBJECT(factory), kMountKey, mount);
        connectLinked(factory, "media-configure", G_CALLBACK(&RelayServer::onMediaConfigure));
        // add_factory takes over the factory's reference, so it is not unreffed here.
        gst_rtsp_mount_points_add_factory(mounts, path.toUtf8().constData(), factory);
        qInfo().noquote() << QStringLiteral("Mount %1: %2").arg(path, RtspUrl::masked(url));
    }
    g_object_unref(mounts);
}

// --- library callbacks (any thread) ---

void RelayServer::onClientConnected(GstRTSPServer *, GstRTSPClient *client, gpointer link)
{
    // Emitted on the server's own context, the main thread.
    if (RelayServer *server = linkOf(link)->server)
        server->clientConnected(client);
}

// Connected to both pre-describe and pre-setup; paths with no Mount pass unchanged.
GstRTSPStatusCode RelayServer::onPreRequest(GstRTSPClient *, GstRTSPContext *ctx, gpointer link)
{
    // A source waiting out its back-off is not asked again: the client is
    // told at once.
    const Mount *mount = linkOf(link)->mountFor(ctx);
    if (mount && !mount->gate->open())
        return GST_RTSP_STS_SERVICE_UNAVAILABLE;
    return GST_RTSP_STS_OK;
}

void RelayServer::onPlayRequest(GstRTSPClient *client, GstRTSPContext *ctx, gpointer link)
{
    // The client pointer is only a hash key on the main thread; the mount stays valid because the
    // posted lambda holds the Link.
    if (const Mount *mount = linkOf(link)->mountFor(ctx))
        Link::post(linkOf(link), [client, mount](RelayServer *server) { server->clientPlays(client, mount); });
}

void RelayServer::onTeardownRequest(GstRTSPClient *client, GstRTSPContext *ctx, gpointer link)
{
    if (const Mount *mount = linkOf(link)->mountFor(ctx))
        Link::post(linkOf(link), [client, mount](RelayServer *server) { server->clientStops(client, mount); });
}

void RelayServer::onClientClosed(GstRTSPClient *client, gpointer link)
{
    // Posted even for a client that never played, so clientClosed can drop its entry.
    Link::post(linkOf(link), [client](RelayServer *server) { server->clientClosed(client); });
}

// Runs for each new media of a factory: finds its pay0 appsrc, configures it on the spot, hooks
// prepared, unprepared and finalization, then posts the appsrc to the main thread.
void RelayServer::onMediaConfigure(GstRTSPMediaFactory *factory, GstRTSPMedia *media, gpointer link)
{
    const auto *mount = static_cast<const Mount *>(g_object_get_data(G_OBJECT(factory), kMountKey));
    GstElement *element = gst_rtsp_media_get_element(media);
    // gst_bin_get_by_name returns a new reference, which is carried on in source below or dropped
    // here.
    GstElement *appsrc = gst_bin_get_by_name(GST_BIN(element), "pay0");
    gst_object_unref(element);
    // Without a Mount or a pay0 element the media gets no output and no watchers.
    if (!mount || !appsrc) {
        if (appsrc)
            gst_object_unref(appsrc);
        return;
    }
    MountOutput::configure(appsrc);
    g_signal_connect_data(media, "prepared", G_CALLBACK(&RelayServer::onMediaPrepared), new LinkRef(linkOf(link)),
                          &dropLink, GConnectFlags(0));
    g_signal_connect_data(media, "unprepared", G_CALLBACK(&RelayServer::onMediaUnprepared), new LinkRef(linkOf(link)),
                          &dropLink, GConnectFlags(0));
    // The weak reference holds its own LinkRef, freed in onMediaFinalized since a weak reference
    // has no destroy notify.
    g_object_weak_ref(G_OBJECT(media), &RelayServer::onMediaFinalized, new LinkRef(linkOf(link)));
    // The reference to appsrc goes with the call, whether or not it runs.
    std::shared_ptr<GstElement> source(appsrc, [](GstElement *e) { gst_object_unref(e); });
    // Both unprepared and finalization post mediaGone; the second finds no output and returns.
    Link::post(linkOf(link), [mount, media, source](RelayServer *server) {
        server->mediaConfigured(mount, media, source.get());
    });
}

void RelayServer::onMediaPrepared(GstRTSPMedia *media, gpointer link)
{
    Link::post(linkOf(link), [media](RelayServer *server) { server->mediaPrepared(media); });
}

void RelayServer::onMediaUnprepared(GstRTSPMedia *media, gpointer link)
{
    Link::post(linkOf(link), [media](RelayServer *server) { server->mediaGone(media); });
}

void RelayServer::onMediaFinalized(gpointer link, GObject *media)
{
    // Called once: the reference made for this weak reference ends here.
    std::unique_ptr<LinkRef> owned(static_cast<LinkRef *>(link));
    // The object is being finalized: the pointer serves only as the hash key and is never
    // dereferenced.
    auto *key = reinterpret_cast<GstRTSPMedia *>(media);
    Link::post(*owned, [key](RelayServer *server) { server->mediaGone(key); });
}

// --- main thread ---

void RelayServer::mediaConfigured(const Mount *mount, GstRTSPMedia *media, GstElement *appsrc)
{
    // On failure the output calls this, which waits kEndGraceMs before removing the media's
    // clients; the timer is tied to the server, so it is dropped if the server goes first.
    auto *output = new MountOutput(media, appsrc, [this](GstRTSPMedia *failed) {
        QTimer::singleShot(kEndGraceMs, this, [this, failed] { endClientsOf(failed); });
    });
    // Stored before attach, so a failure reported during attach finds the output already
    // registered.
    m_outputs.insert(media, output);
    // A false attach means the source is already down, so the output is failed at once.
    if (!mount->session->attach(output)) {
        // The source failed between the client's request and now.
        output->sourceFailed();
    }
}

void RelayServer::mediaPrepared(GstRTSPMedia *media)
{
    // After this, a source failure only ends the stream instead of also posting an error on the
    // media.
    if (MountOutput *output = m_outputs.value(media))
        output->setPrepared();
}

void RelayServer::mediaGone(GstRTSPMedia *media)
{
    // take removes the entry, so a second call for the same media finds nothing.
    MountOutput *output = m_outputs.take(media);
    if (!output)
        return;
    // The output's session is not stored, so every session is asked to detach it.
    for (SourceSession *session : qAsConst(m_sessions))
        session->detach(output);
    delete output;
}

void RelayServer::endClientsOf(GstRTSPMedia *media)
{
    gst_rtsp_server_client_filter(m_server, &removeClientOfMedia, media);
}

void RelayServer::clientConnected(GstRTSPClient *client)
{
    GstRTSPConnection *connection = gst_rtsp_client_get_connection(client);
    Client info;
    // "?" when the client has no connection to ask for an address.
    info.address = connection ? QString::fromUtf8(gst_rtsp_connection_get_ip(connection)) : QStringLiteral("?");
    // Checked before any handler is connected, so a refused client never posts a close and is
    // never logged as leaving.
    if (m_clients.size() >= kMaxClients) {
        qInfo().noquote() << QStringLiteral("Too many clients: %1 refused").arg(info.address);
        gst_rtsp_client_close(client);
        return;
    }
    m_clients.insert(client, info);
    // Both pre-request signals share onPreRequest, so DESCRIBE and SETUP are refused the same way.
    connectLinked(client, "pre-describe-request", G_CALLBACK(&RelayServer::onPreRequest));
    connectLinked(client, "pre-setup-request", G_CALLBACK(&RelayServer::onPreRequest));
    connectLinked(client, "play-request", G_CALLBACK(&RelayServer::onPlayRequest));
    connectLinked(client, "teardown-request", G_CALLBACK(&RelayServer::onTeardownRequest));
    connectLinked(client, "closed", G_CALLBACK(&RelayServer::onClientClosed));
}

void RelayServer::clientPlays(GstRTSPClient *client, const Mount *mount)
{
    auto it = m_clients.find(client);
    // Ignores clients not in the table (refused or already closed) and a repeated PLAY on a mount
    // already counted, so each arrival is logged once.
    if (it == m_clients.end() || it->playing.contains(mount))
        return;
    it->playing.insert(mount);
    qInfo().noquote() << QStringLiteral("Client %1 came: %2").arg(it->address, mount->name);
}

void RelayServer::clientStops(GstRTSPClient *client, const Mount *mount)
{
    auto it = m_clients.find(client);
    // remove is false when the mount was not playing, so a TEARDOWN without a PLAY logs nothing.
    if (it == m_clients.end() || !it->playing.remove(mount))
        return;
    qInfo().noquote() << QStringLiteral("Client %1 left: %2").arg(it->address, mount->name);
}

void RelayServer::clientClosed(GstRTSPClient *client)
{
    // take returns an empty Client for an unknown client, whose empty set logs nothing; each mount
    // still playing is logged as left.
    const Client info = m_clients.take(client);
    for (const Mount *mount : info.playing)
        qInfo().noquote() << QStringLiteral("Client %1 left: %2").arg(info.address, mount->name);
}
