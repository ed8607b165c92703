#include "VideoServer.h"

#include "Config.h"
#include "ConnectionBudget.h"
#include "HTTPFetcher.h"
#include "HttpServerMetrics.h"
#include "HttpServerMonitor.h"
#include "ListenRetry.h"
#include "Metrics.h"
#include "MjpegFormat.h"
#include "QtHttpClientWrapper.h"
#include "QtHttpReply.h"
#include "QtHttpRequest.h"
#include "QtHttpServer.h"
#include "SnapshotUrl.h"
#include "VideoChannelMetrics.h"
#include "VideoPath.h"
#include "VideoRoute.h"

#include <QDebug>
#include <QFile>
#include <QTimer>

#include <utility>

// The resources live in a static library: register them by hand.
static void initResources()
{
    Q_INIT_RESOURCE(korva);
}

VideoServer::VideoServer(QObject *parent)
    : QObject(parent)
{
    initResources();
    m_clock.start();
    QFile file(QStringLiteral(":/images/loading.jpg"));
    if (file.open(QIODevice::ReadOnly))
        m_loadingImage = file.readAll();
    else
        qDebug() << "Can't read loading.jpg";
}

VideoServer::~VideoServer()
{
    // Torn down without a word: nobody should hear from a dying object.
    qDeleteAll(m_listenRetries);
    m_listenRetries.clear();
    for (QtHttpServer *server : qAsConst(m_servers)) {
        server->disconnect(this);
        delete server;
    }
    m_servers.clear();
    for (ChannelEntry &entry : m_dvrChannels) {
        entry.metrics->setViewers(0);
        delete entry.timer;
        delete entry.fetcher;
    }
}

void VideoServer::setIntervals(int pollMs, int retryMs)
{
    m_pollInterval = pollMs;
    m_retryInterval = retryMs;
}

void VideoServer::start()
{
    const Config &config = Config::instance();
    QList<int> ports;
    for (const StreamInfo &stream : config.streams) {
        if (!SnapshotUrl::isMjpeg(stream.type))
            continue;
        ports.append(stream.outPort);
        const auto dvr = config.dvrs.constFind(stream.dvrId);
        if (dvr == config.dvrs.constEnd()) {
            // Nothing to poll, and no page leads to it.
            qDebug() << QStringLiteral("  Stream %1 has no DVR (%2)").arg(stream.id).arg(stream.dvrId);
            continue;
        }
        for (const int channel : stream.channels) {
            const ChannelKey key{dvr->id, stream.id, channel};
            if (!m_dvrChannels.contains(key))
                addChannel(key, SnapshotUrl::build(dvr.value(), stream, channel), dvr->user, dvr->pass,
                           Metrics::instance().videoChannel(dvr->name, stream.name, channel));
        }
    }
    QList<QSharedPointer<VideoChannelMetrics>> channelMetrics;
    for (const ChannelEntry &entry : qAsConst(m_dvrChannels))
        channelMetrics.append(entry.metrics);
    Metrics::instance().retainVideoChannels(channelMetrics);

    // The events server listens on its own port; a video port there would
    // take its place and answer the IO pages with the video index.
    QSet<int> clashing;
    for (const int port : qAsConst(ports)) {
        if (port >= 1 && port <= 65535 && port == config.eventPort)
            clashing.insert(port);
    }
    for (const int port : qAsConst(clashing))
        emit error(QStringLiteral("Video port %1 is the events port: not opened").arg(port));
    // Shared with the events port.
    const qint64 fileLimit = ConnectionBudget::fileLimit();
    const int perServer = ConnectionBudget::forSite(config, fileLimit);
    if (perServer < ConnectionBudget::MaxPerServer)
        qDebug() << QStringLiteral("  Connections per port limited to %1 (open files: %2)").arg(perServer).arg(fileLimit);

    QList<QSharedPointer<HttpServerMetrics>> serverMetrics;
    for (const int port : qAsConst(ports)) {
        if (port < 1 || port > 65535) {
            emit error(QStringLiteral("Invalid video port %1").arg(port));
            continue;
        }
        if (m_servers.contains(quint16(port)) || clashing.contains(port))
            continue;
        auto *server = new QtHttpServer();
        server->setMaxConnections(perServer);
        server->setObjectName(QStringLiteral("VideoServer"));
        connect(server, &QtHttpServer::started, this, &VideoServer::onServerStarted);
        connect(server, &QtHttpServer::stopped, this, &VideoServer::onServerStopped);
        connect(server, &QtHttpServer::error, this, &VideoServer::onServerError);
        connect(server, &QtHttpServer::clientConnected, this, &VideoServer::onClientConnected);
        connect(server, &QtHttpServer::clientDisconnected, this, &VideoServer::onClientDisconnected);
        connect(server, &QtHttpServer::requestNeedsReply, this, &VideoServer::onRequestNeedsReply);
        m_servers.insert(quint16(port), server);
        serverMetrics.append(HttpServerMonitor::watch(server, QStringLiteral("video"), quint16(port)));
        m_listenPlan.prepare(server);
        // A wrong address or TLS set-up (logged by the owner) keeps the
        // port closed: never wider or plainer than asked.
        if (!m_listenPlan.isOpen())
            continue;
        // A port another program holds is tried again until it comes free.
        auto *retry = new ListenRetry(quint16(port), [server, port](QString *reason) {
            server->start(quint16(port));
            if (server->isListening())
                return true;
            *reason = server->errorString();
            return false;
        }, this);
        if (m_listenRetryInterval > 0)
            retry->setInterval(m_listenRetryInterval);
        connect(retry, &ListenRetry::failed, this, &VideoServer::error);
        m_listenRetries.insert(quint16(port), retry);
        retry->start();
    }
    Metrics::instance().retainHttpServers(QStringLiteral("video"), serverMetrics);

    qDebug() << "void VideoServer::start()";
    qDebug() << QStringLiteral("  Created %1 mjpg server!").arg(ports.size());
}

void VideoServer::addChannel(const ChannelKey &key, const QString &url, const QString &user,
                             const QString &password, const QSharedPointer<VideoChannelMetrics> &metrics)
{
    ChannelEntry entry;
    entry.metrics = metrics;
    entry.key = key;
    entry.fetcher = new HTTPFetcher();
    entry.fetcher->setCredentials(user, password);
    entry.fetcher->setUrl(url);
    entry.timer = new QTimer();
    entry.timer->setInterval(m_pollInterval);
    entry.timer->setSingleShot(true);
    connect(entry.fetcher, &HTTPFetcher::fetched, this, &VideoServer::onFetchCompleted);
    connect(entry.fetcher, &HTTPFetcher::error, this, &VideoServer::onFetchError);
    connect(entry.timer, &QTimer::timeout, this, &VideoServer::onTimeout);
    for (QObject *object : {static_cast<QObject *>(entry.fetcher), static_cast<QObject *>(entry.timer)}) {
        object->setProperty("dvr", key.dvr);
        object->setProperty("stream", key.stream);
        object->setProperty("channel", key.channel);
    }
    m_dvrChannels.insert(key, entry);
}

void VideoServer::stop()
{
    // The connections die with their servers: forget them first.
    for (ChannelEntry &entry : m_dvrChannels) {
        entry.running = false;
        for (QtHttpClientWrapper *client : qAsConst(entry.clients))
            m_frameTally.finish(client, *entry.metrics);
        entry.clients.clear();
        entry.metrics->setViewers(0);
        entry.snapshotWaiters.clear();
    }
    m_clients.clear();
    m_clientChannels.clear();

    for (ListenRetry *retry : qAsConst(m_listenRetries))
        delete retry;
    m_listenRetries.clear();
    const QHash<quint16, QtHttpServer *> servers = m_servers;
    m_servers.clear();
    for (QtHttpServer *server : servers) {
        server->stop();
        server->disconnect(this);
        delete server;
    }

    const QHash<ChannelKey, ChannelEntry> channels = m_dvrChannels;
    m_dvrChannels.clear();
    for (const ChannelEntry &entry : channels) {
        entry.timer->stop();
        entry.timer->deleteLater();
        // An aborted fetch reports an error; there is nobody left to tell.
        entry.fetcher->disconnect(this);
        entry.fetcher->abort();
        entry.fetcher->deleteLater();
    }
}

void VideoServer::onServerStarted(quint16 port)
{
    emit serverStarted(port);
}

void VideoServer::onServerStopped()
{
    emit serverStopped();
}

void VideoServer::onServerError(const QString &msg)
{
    // A port that cannot be bound is the retry's to report, with its number.
    auto *server = qobject_cast<QtHttpServer *>(sender());
    if (server && !server->isListening())
        return;
    emit error(msg);
}

void VideoServer::onClientConnected(const QString &guid)
{
    Q_UNUSED(guid)
}

void VideoServer::onClientDisconnected(const QString &guid)
{
    QtHttpClientWrapper *client = m_clients.take(guid);
    if (!client)
        return;
    qDebug() << QStringLiteral("  Viewer %1 left: %2 frames sent, %3 skipped")
                    .arg(guid)
                    .arg(client->framesSent())
                    .arg(client->framesSkipped());
    const QSet<ChannelKey> keys = m_clientChannels.take(guid);
    for (const ChannelKey &key : keys) {
        const auto it = m_dvrChannels.find(key);
        if (it == m_dvrChannels.end())
            continue;
        it->clients.remove(client);
        m_frameTally.finish(client, *it->metrics);
        it->metrics->setViewers(it->clients.size());
        if (!isWatched(*it))
            idle(*it);
    }
}

void VideoServer::onRequestNeedsReply(QtHttpRequest *request, QtHttpReply *reply)
{
    const Config &config = Config::instance();
    const VideoPath path = VideoPath::fromUrl(request->url(), config);
    const VideoRoute route = VideoRoute::resolve(path, config);
    if (route.kind == VideoRoute::Stream && request->isHead()) {
        // The head of the stream and nothing else: no viewer, no polling.
        if (QtHttpClientWrapper *client = request->client()) {
            reply->setUseBoundary(true);
            client->sendRawData(MjpegFormat::streamHeader());
        }
        return;
    }
    if (route.kind == VideoRoute::Stream) {
        openStream(request, reply, route.key);
        return;
    }
    if (route.kind == VideoRoute::Snapshot) {
        openSnapshot(request, reply, route.key);
        return;
    }
    reply->setStatusCode(QtHttpReply::NotFound);
    reply->appendRawData(route.page.toLocal8Bit());
}

void VideoServer::openStream(QtHttpRequest *request, QtHttpReply *reply, const ChannelKey &key)
{
    QtHttpClientWrapper *client = request->client();
    // A connection already reported gone is never taken on: nothing would
    // tell us again that it left, and its frames would go to freed memory.
    if (!client || !client->isConnected())
        return;
    const auto it = m_dvrChannels.find(key);
    if (it == m_dvrChannels.end()) {
        reply->setStatusCode(QtHttpReply::InternalError);
        return;
    }
    it->clients.insert(client);
    it->metrics->setViewers(it->clients.size());
    const QString guid = client->guid();
    m_clientChannels[guid].insert(key);
    m_clients.insert(guid, client);

    reply->setUseBoundary(true);
    client->sendRawData(MjpegFormat::streamHeader());
    // Writing the head can meet a reset: the departure has then been
    // handled already and the viewer is gone again.
    if (!m_clients.contains(guid))
        return;

    if (!it->running)
        startPolling(*it, m_pollInterval);
}

void VideoServer::startPolling(ChannelEntry &entry, int delayMs)
{
    entry.running = true;
    entry.timer->setInterval(delayMs);
    entry.timer->start();
}

bool VideoServer::isWatched(const ChannelEntry &entry) const
{
    return !entry.clients.isEmpty() || !entry.snapshotWaiters.isEmpty() || m_clock.elapsed() < entry.pollUntil;
}

// Snapshot headers: tiles of other pages may load the picture. A length
// below 0 is not known yet (a HEAD before any picture) and left out.
static QByteArray snapshotHead(const QByteArray &status, int length)
{
    const QByteArray contentLength =
        length >= 0 ? "Content-Length: " + QByteArray::number(length) + "\r\n" : QByteArray();
    return "HTTP/1.1 " + status + "\r\nContent-Type: image/jpeg\r\n" + contentLength
        + "Cache-Control: no-cache\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
}

void VideoServer::openSnapshot(QtHttpRequest *request, QtHttpReply *reply, const ChannelKey &key)
{
    QtHttpClientWrapper *client = request->client();
    const auto it = m_dvrChannels.find(key);
    if (it == m_dvrChannels.end() || !client) {
        reply->setStatusCode(QtHttpReply::InternalError);
        return;
    }
    if (request->isHead()) {
        // The head from what is known; no fetch, no polling for it.
        reply->setUseBoundary(true);
        client->sendRawData(snapshotHead("200 OK", it->picture.isEmpty() ? -1 : it->picture.size()));
        return;
    }
    const qint64 now = m_clock.elapsed();
    it->pollUntil = now + SnapshotHold;
    // The connection is taken over: the picture leaves byte for byte (a
    // server reply would add its CR LF to the body), now when it is fresh,
    // else when the next fetch ends, and the peer closes after it.
    reply->setUseBoundary(true);
    if (!it->picture.isEmpty() && now - it->pictureAt < m_pollInterval) {
        client->sendRawData(snapshotHead("200 OK", it->picture.size()) + it->picture);
        return;
    }
    it->snapshotWaiters.append(client);
    if (!it->running)
        startPolling(*it, 0);
}

void VideoServer::answerSnapshots(ChannelEntry &entry, const QByteArray &picture)
{
    const QList<QPointer<QtHttpClientWrapper>> waiters = std::exchange(entry.snapshotWaiters, {});
    const QByteArray answer = picture.isEmpty() ? snapshotHead("502 Bad Gateway", 0) : snapshotHead("200 OK", picture.size()) + picture;
    for (const QPointer<QtHttpClientWrapper> &client : waiters) {
        if (client)
            client->sendRawData(answer);
    }
}

ChannelEntry *VideoServer::entryOf(QObject *object)
{
    if (!object)
        return nullptr;
    const ChannelKey key{object->property("dvr").toInt(), object->property("stream").toInt(),
                         object->property("channel").toInt()};
    const auto it = m_dvrChannels.find(key);
    return it == m_dvrChannels.end() ? nullptr : &it.value();
}

void VideoServer::onTimeout()
{
    ChannelEntry *entry = entryOf(sender());
    if (!entry || !entry->running)
        return;
    // A viewer that came back while the last fetch of an idle channel was
    // still out: that fetch's end re-arms the timer, one fetch at a time.
    if (entry->fetcher->pendingCount() > 0)
        return;
    entry->fetcher->fetch();
}

void VideoServer::onFetchCompleted()
{
    ChannelEntry *entry = entryOf(sender());
    if (!entry)
        return;
    const HTTPFetcher *fetcher = entry->fetcher;
    const QString refusal = notAPicture(fetcher->statusCode(), fetcher->data());
    if (refusal.isEmpty())
        entry->metrics->fetchSucceeded();
    else
        entry->metrics->fetchFailed(refusal);
    if (!isWatched(*entry)) {
        idle(*entry);
        return;
    }
    if (!refusal.isEmpty()) {
        fetchFailed(*entry, refusal);
        return;
    }
    if (entry->failing) {
        entry->failing = false;
        qDebug() << QStringLiteral("  DVR(%1) stream(%2) channel(%3): pictures again").arg(entry->key.dvr)
                        .arg(entry->key.stream).arg(entry->key.channel);
    }
    entry->picture = fetcher->data();
    entry->pictureAt = m_clock.elapsed();
    // The next poll is due one interval after this fetch, not after the
    // fan-out: 1,000 viewers take 20 ms to write to, which would otherwise
    // stretch every interval.
    if (entry->running) {
        entry->timer->setInterval(m_pollInterval);
        entry->timer->start();
    }
    answerSnapshots(*entry, entry->picture);
    broadcast(*entry, MjpegFormat::frame(entry->picture));
}

QString VideoServer::notAPicture(int status, const QByteArray &body)
{
    // Redirects, error pages sent with 200 and empty replies must not reach
    // the viewers as pictures.
    if (status != 200)
        return QStringLiteral("HTTP status %1").arg(status);
    if (body.isEmpty())
        return QStringLiteral("empty reply");
    if (!body.startsWith("\xff\xd8"))
        return QStringLiteral("reply is not a JPEG picture");
    return {};
}

void VideoServer::onFetchError(const QString &msg)
{
    QObject *fetcher = sender();
    ChannelEntry *entry = entryOf(fetcher);
    if (!entry) {
        qDebug() << "void VideoServer::onFetchError(QString)";
        qDebug() << QStringLiteral("  ERR: m_dvrChannels not found for DVR(%1) channel(%2)?")
                        .arg(fetcher ? fetcher->property("dvr").toInt() : 0)
                        .arg(fetcher ? fetcher->property("channel").toInt() : 0);
        return;
    }
    entry->metrics->fetchFailed(msg);
    if (!isWatched(*entry)) {
        idle(*entry);
        return;
    }
    fetchFailed(*entry, msg);
}

void VideoServer::fetchFailed(ChannelEntry &entry, const QString &reason)
{
    // One line when a channel starts failing, one when it recovers: a DVR
    // that is down for a day does not fill the log.
    if (!entry.failing) {
        entry.failing = true;
        entry.picture = QByteArray();
        qDebug() << QStringLiteral("  DVR(%1) stream(%2) channel(%3): no pictures: %4").arg(entry.key.dvr)
                        .arg(entry.key.stream).arg(entry.key.channel).arg(reason);
    }
    answerSnapshots(entry, QByteArray());
    if (entry.running) {
        entry.timer->setInterval(m_retryInterval);
        entry.timer->start();
    }
    // Viewers keep the last good picture; the placeholder tells them, twice
    // over the channel's life, that the DVR is not answering.
    const int before = entry.errorCount++;
    if (before == 5 || before == 6)
        broadcast(entry, MjpegFormat::frame(m_loadingImage));
}

void VideoServer::idle(ChannelEntry &entry)
{
    entry.running = false;
    entry.timer->stop();
}

void VideoServer::broadcast(const ChannelEntry &entry, const QByteArray &frame)
{
    // One buffer for every viewer: the bytes are shared, not copied. A copy
    // of the set: a write can find a connection gone, which leaves the set.
    const QSet<QtHttpClientWrapper *> clients = entry.clients;
    for (QtHttpClientWrapper *client : clients) {
        writeFrame(client, frame);
        if (entry.clients.contains(client))  // not if the write found it gone
            m_frameTally.report(client, *entry.metrics);
    }
}

void VideoServer::writeFrame(QtHttpClientWrapper *client, const QByteArray &frame)
{
    // Written at once, or kept as the one waiting picture of a viewer that
    // has not taken the previous one yet: a newer picture replaces it.
    client->sendFrame(frame);
}
