/*
 * Runs the events web server and, for each configured IO board, a poll loop against its DVR's
 * alarm page. start() builds one LayoutState per IO, with a single-shot timer and a fetcher that
 * both carry the board id in a dynamic property, so the shared slots find their board through
 * layoutOfSender(). A board's timer is first started by a non-HEAD read request. Each completed
 * poll scrapes the page, sends at most one queued output change through the board's updater and
 * rearms the timer while the board is active; each failed poll rearms it as well. Set-event
 * requests are checked for origin and content, then queued per board in a bounded queue that
 * stop() and the destructor discard together with the board objects.
 */
#include "HttpEvents.h"

#include "AlarmPageScraper.h"
#include "Config.h"
#include "ConnectionBudget.h"
#include "Decimal.h"
#include "EventRoutes.h"
#include "HtmlText.h"
#include "HTTPFetcher.h"
#include "HttpServerMetrics.h"
#include "HttpServerMonitor.h"
#include "IoBoardMetrics.h"
#include "ListenRetry.h"
#include "Metrics.h"
#include "PageFolder.h"
#include "SetEventOrigin.h"
#include "SetEventQuery.h"
#include "StatusPage.h"
#include "UpdateUrl.h"

#include "QtHttpReply.h"
#include "QtHttpRequest.h"
#include "QtHttpServer.h"

#include <QDebug>
#include <QTimer>
#include <QUrlQuery>

#include <cstdlib>

namespace {

// Delay in ms between the end of one poll and the start of the next. The timers are single shot
// and are rearmed only after a fetch has finished, so one board never has two polls running at
// once.
constexpr int PollInterval = 2000;
// The dynamic property that tags each timer and poll fetcher with its board id. The updater
// carries no tag, and its slots never look up a board.
const char LayoutProperty[] = "layout";

} // namespace

HttpEvents::HttpEvents(QObject *parent)
    : QObject(parent)
    , server(new QtHttpServer(this))
{
    server->setServerName(QStringLiteral("SimpleServer"));
    connect(server, &QtHttpServer::started, this, &HttpEvents::onServerStarted);
    connect(server, &QtHttpServer::stopped, this, &HttpEvents::onServerStopped);
    // Server errors pass through onServerError, which drops those raised while the server is not
    // listening.
    connect(server, &QtHttpServer::error, this, &HttpEvents::onServerError);
    connect(server, &QtHttpServer::requestNeedsReply, this, &HttpEvents::onRequestNeedsReply);
}

HttpEvents::~HttpEvents()
{
    // The timers and fetchers are created without a parent, so nothing else deletes them.
    discardLayouts();
}

const LayoutState *HttpEvents::layout(int id) const
{
    const auto it = layouts.constFind(id);
    // Pointer into the map, valid only until layouts next changes, for example through start() or
    // stop().
    return it == layouts.constEnd() ? nullptr : &it.value();
}

void HttpEvents::start()
{
    const Config &config = Config::instance();
    for (const IOInfo &io : config.ios) {
        // An IO whose dvrId is not configured gets a default DVRInfo, so its URL and credentials
        // are built from empty values.
        const DVRInfo dvr = config.dvrs.value(io.dvrId);
        LayoutState state;
        state.metrics = Metrics::instance().ioBoard(dvr.name, io.name);
        state.metrics->setPendingChanges(0);  // the changes of the old configuration are gone
        state.timer = new QTimer();
        state.timer->setInterval(PollInterval);
        // The next poll is armed only in onFetchCompleted or onFetchError, once the previous fetch
        // has ended.
        state.timer->setSingleShot(true);
        state.timer->setProperty(LayoutProperty, io.id);
        state.fetcher = new HTTPFetcher();
        state.fetcher->setCredentials(dvr.user, dvr.pass);
        state.fetcher->setUrl(QStringLiteral("http://%1:%2/alarm.htm").arg(dvr.ip, QString::number(io.port)));
        state.fetcher->setProperty(LayoutProperty, io.id);
        // Changes go out on a separate fetcher from the poll. Its URL is set for each change in
        // sendPendingChange().
        state.updater = new HTTPFetcher();
        state.updater->setCredentials(dvr.user, dvr.pass);
        connect(state.timer, &QTimer::timeout, this, &HttpEvents::onTimeout);
        connect(state.fetcher, &HTTPFetcher::fetched, this, &HttpEvents::onFetchCompleted);
        connect(state.fetcher, &HTTPFetcher::error, this, &HttpEvents::onFetchError);
        connect(state.updater, &HTTPFetcher::fetched, this, &HttpEvents::onUpdateCompleted);
        connect(state.updater, &HTTPFetcher::error, this, &HttpEvents::onUpdateError);
        // Ids are unique in the configuration; a duplicate would leak the old objects.
        const auto old = layouts.find(io.id);
        if (old != layouts.end()) {
            delete old->timer;
            delete old->fetcher;
            delete old->updater;
        }
        // insert() replaces any entry with the same id, so the map holds one state per id.
        layouts.insert(io.id, state);
    }
    QList<QSharedPointer<IoBoardMetrics>> boards;
    for (const LayoutState &state : qAsConst(layouts))
        boards.append(state.metrics);
    Metrics::instance().retainIoBoards(boards);
    Metrics::instance().retainHttpServers(
        QStringLiteral("events"), {HttpServerMonitor::watch(server, QStringLiteral("events"), quint16(config.eventPort))});
    // Out of descriptors the process cannot even start a thread: the events
    // port gets its share as the video ports do.
    const qint64 fileLimit = ConnectionBudget::fileLimit();
    const int budget = ConnectionBudget::forSite(config, fileLimit);
    server->setMaxConnections(budget);
    // The limit is logged only when the budget is below the normal per-server maximum.
    if (budget < ConnectionBudget::MaxPerServer)
        qDebug() << QStringLiteral("  Events port connections limited to %1 (open files: %2)").arg(budget).arg(fileLimit);
    // A retry left over from an earlier start() is deleted before a new one is made, so only one
    // retry calls server->start().
    delete listenRetry;
    listenRetry = nullptr;
    // The plan is applied to the server before any listen attempt. isOpen() then decides whether
    // an attempt is made at all.
    listenPlan.prepare(server);
    // A wrong address or TLS set-up (logged by the owner) keeps the port
    // closed: never wider or plainer than asked.
    if (!listenPlan.isOpen())
        return;
    const quint16 port = quint16(config.eventPort);
    // The lambda captures copies of the server pointer and the port rather than this.
    QtHttpServer *http = server;
    // Each attempt calls start(port) and reports success by whether the server now listens. On
    // failure, the server's error string goes back through reason for ListenRetry to report.
    listenRetry = new ListenRetry(port, [http, port](QString *reason) {
        http->start(port);
        if (http->isListening())
            return true;
        *reason = http->errorString();
        return false;
    }, this);
    // Only a positive interval overrides the retry's default.
    if (listenRetryInterval > 0)
        listenRetry->setInterval(listenRetryInterval);
    // A signal-to-signal connection: a failed retry is re-emitted as this object's error.
    connect(listenRetry, &ListenRetry::failed, this, &HttpEvents::error);
    listenRetry->start();
}

void HttpEvents::stop()
{
    // Deleting the retry first means its attempt can no longer reopen the port after
    // server->stop().
    delete listenRetry;
    listenRetry = nullptr;
    server->stop();
    discardLayouts();
}

void HttpEvents::discardLayouts()
{
    // Out of the map first: aborting a fetch reports an error, and a board
    // that is gone must not log it nor restart its timer.
    const QMap<int, LayoutState> gone = layouts;
    layouts.clear();
    for (const LayoutState &state : gone) {
        state.timer->stop();
        // deleteLater defers the deletion to the event loop, so an object that is in the middle of
        // emitting is not destroyed under itself.
        state.timer->deleteLater();
        state.fetcher->abort();
        state.fetcher->deleteLater();
        state.updater->abort();
        state.updater->deleteLater();
    }
}

void HttpEvents::onServerStarted(quint16 port)
{
    emit started(port);
}

void HttpEvents::onServerStopped()
{
    emit stopped();
}

void HttpEvents::onServerError(const QString &msg)
{
    // A port that cannot be bound is the retry's to report, with its number.
    if (!server->isListening())
        return;
    emit error(msg);
}

// Finds the board of the object whose signal invoked the current slot. It returns null when called
// with no sender, for a sender that is neither a QTimer nor an HTTPFetcher, for an untagged sender
// such as an updater, or for a board already discarded.
LayoutState *HttpEvents::layoutOfSender()
{
    QObject *from = sender();
    if (!qobject_cast<QTimer *>(from) && !qobject_cast<HTTPFetcher *>(from))
        return nullptr;
    const QVariant id = from->property(LayoutProperty);
    if (!id.isValid())
        return nullptr;
    const auto it = layouts.find(id.toInt());
    return it == layouts.end() ? nullptr : &it.value();
}

void HttpEvents::onTimeout()
{
    // A timer tick only starts the fetch. The result arrives in onFetchCompleted or onFetchError.
    if (LayoutState *state = layoutOfSender())
        state->fetcher->fetch();
}

void HttpEvents::onFetchCompleted()
{
    LayoutState *state = layoutOfSender();
    if (!state)
        return;
    const AlarmPage page = AlarmPageScraper::scrape(state->fetcher->data());
    // A page without the elements keeps the values last read.
    if (!page.states.isEmpty())
        state->states = page.states;
    if (!page.inputs.isEmpty())
        state->inputs = page.inputs;
    if (!page.outputs.isEmpty())
        state->outputs = page.outputs;
    // Metrics receive the kept values, so a page missing some elements still reports the last full
    // set.
    state->metrics->pollSucceeded(state->inputs, state->outputs);
    // At most one queued change is sent per completed poll. The change is merged into the outputs
    // just scraped, so each update starts from the board's latest read state.
    sendPendingChange(sender()->property(LayoutProperty).toInt(), *state);
    // An inactive board is not rearmed. The active flag is set only by a read request.
    if (state->active)
        state->timer->start();
}

void HttpEvents::sendPendingChange(int id, LayoutState &state)
{
    if (state.pendingChanges.isEmpty())
        return;
    // FIFO: the oldest queued change goes first, and the metric is updated to the remaining count.
    const QMap<int, int> change = state.pendingChanges.takeFirst();
    state.metrics->setPendingChanges(state.pendingChanges.size());
    const Config &config = Config::instance();
    // The IO and DVR are looked up by id in the current configuration. An id missing there yields
    // default values.
    const IOInfo io = config.ios.value(id);
    const DVRInfo dvr = config.dvrs.value(io.dvrId);
    // rdm is a random number in 0..9999. For example, inputs {1:0}, outputs {1:0, 2:1} and change
    // {1:1} give ...alarm.htm?gpi1=0&gpo1=1&gpo2=1&rdm=<n>.
    const QString url = UpdateUrl::build(dvr.ip, io.port, state.inputs, state.outputs, change, std::rand() % 10000);
    qDebug() << QStringLiteral("Updater url: %1").arg(url);
    state.updater->setUrl(url);
    state.updater->fetch();
}

void HttpEvents::onFetchError(const QString &msg)
{
    LayoutState *state = layoutOfSender();
    if (!state)
        return;
    qDebug() << "void HttpEvents::onFetchError(QString)";
    qDebug() << QStringLiteral("  Fetching error: %1").arg(msg);
    // A failed poll rearms the timer unconditionally, so the board is tried again every
    // PollInterval. Queued changes wait until a poll succeeds.
    state->metrics->pollFailed(msg);
    state->timer->start();
}

void HttpEvents::onUpdateCompleted()
{
    qDebug() << "void HttpEvents::onUpdateCompleted()";
    qDebug() << "  Door's state updated!";
}

// A failed update is only logged. Its change has already been taken off the queue and is not sent
// again.
void HttpEvents::onUpdateError(const QString &msg)
{
    qDebug() << "void HttpEvents::onUpdateError(QString)";
    qDebug() << QStringLiteral("  Door updating error: %1").arg(msg);
}

QString HttpEvents::checkSetEvent(int id, const QUrl &url, QMap<int, int> *change) const
{
    // Cleared first, so every refusal and every missing board leaves *change empty.
    change->clear();
    const auto it = layouts.constFind(id);
    // An unknown board is not refused. An empty refusal together with an empty change means there
    // is nothing to do.
    if (it == layouts.cend())
        return QString();
    QString refusal;
    const QMap<int, int> asked = SetEventQuery::parse(url, &refusal);
    // A parse refusal wins over a misfit. misfit() checks only against outputs already scraped, so
    // before the first successful poll any valid output number passes.
    if (refusal.isEmpty())
        refusal = SetEventQuery::misfit(asked, it->outputs);
    if (refusal.isEmpty())
        *change = asked;
    return refusal;
}

void HttpEvents::setEvent(int id, const QUrl &url)
{
    QMap<int, int> change;
    // A refusal is only logged; an accepted change joins the board's queue.
    const QString refusal = checkSetEvent(id, url, &change);
    if (!refusal.isEmpty()) {
        qDebug() << QStringLiteral("  Set event refused: %1").arg(refusal);
        return;
    }
    queueChange(id, change);
}

void HttpEvents::queueChange(int id, const QMap<int, int> &change)
{
    const auto it = layouts.find(id);
    if (it == layouts.end() || change.isEmpty())
        return;
    QList<QMap<int, int>> &pending = it->pendingChanges;
    pending.append(change);
    // The queue is bounded at MaxPendingChanges: the 101st change drops the oldest, so the 100
    // most recent are kept.
    if (pending.size() > LayoutState::MaxPendingChanges) {
        pending.removeFirst();
        qDebug() << QStringLiteral("  Too many pending changes for layout %1: the oldest is dropped").arg(id);
    }
    it->metrics->setPendingChanges(pending.size());
}

void HttpEvents::replySetEvent(int id, const QtHttpRequest &request, QtHttpReply *reply)
{
    // Any page a guard opens could otherwise switch an output with an image tag.
    QString refusal = SetEventOrigin::refusal(request.header("Sec-Fetch-Site"), request.header("Origin"),
                                              request.header("Host"));
    // The status follows which check refused: 403 for the origin check, 400 once the origin passed
    // but the query or board refused.
    QtHttpReply::StatusCode status = QtHttpReply::Forbidden;
    QMap<int, int> change;
    if (refusal.isEmpty()) {
        refusal = checkSetEvent(id, request.url(), &change);
        status = QtHttpReply::BadRequest;
    }
    if (!refusal.isEmpty()) {
        qDebug() << QStringLiteral("  Set event refused: %1").arg(refusal);
        reply->setStatusCode(status);
        reply->addHeader("Content-Type", "text/plain");
        reply->appendRawData(QStringLiteral("Refused: %1").arg(refusal).toUtf8());
        return;
    }
    // HEAD gets the answer GET would, and changes nothing.
    if (request.command() != QLatin1String("HEAD"))
        queueChange(id, change);
    reply->appendRawData(QByteArrayLiteral("DONE"));
}

void HttpEvents::onRequestNeedsReply(QtHttpRequest *request, QtHttpReply *reply)
{
    const Config &config = Config::instance();
    const QUrl url = request->url();
    // Split, then decoded segment by segment: "%2F" inside a name is no
    // separator.
    const QStringList segments = HtmlText::pathSegments(url);
    const QString path = PageFolder::joinedPath(segments);
    int id = 0;
    // classify() fills id for the set-event route, from the ids in config.ioIds.
    switch (EventRoutes::classify(segments, config.ioIds, &id)) {
    case EventRoutes::Route::StaticFile: {
        const PageFolder folder(config.appDir, config.ioPath);
        qDebug() << folder.filePath(path);
        // A missing or unreadable file is answered with a text/plain message; no status code is
        // set here.
        const PageFolder::Reply file = folder.serve(segments, mimeDatabase);
        reply->addHeader("Content-Type", file.contentType);
        reply->appendRawData(file.body);
        break;
    }
    case EventRoutes::Route::Read: {
        const QUrlQuery query(url);
        // A read without a "layout" item gets an empty reply.
        if (!query.hasQueryItem(QStringLiteral("layout")))
            break;
        // valueOr0 turns a non-number into 0, so "layout=x" looks up board 0. An id not in the map
        // is answered with the list of boards.
        const int layoutId = Decimal::valueOr0(query.queryItemValue(QStringLiteral("layout"), QUrl::FullyDecoded));
        const auto it = layouts.find(layoutId);
        if (it == layouts.end()) {
            reply->appendRawData(EventRoutes::layoutList(config.ios));
            break;
        }
        if (!it->active && request->command() != QLatin1String("HEAD")) {
            // Polling of a board begins with its first read (HEAD changes nothing).
            it->active = true;
            it->timer->start();
        }
        reply->appendRawData(EventRoutes::readJson(it->inputs, it->outputs, it->states));
        break;
    }
    case EventRoutes::Route::SetEvent:
        qDebug() << QStringLiteral(" Set event: %1").arg(path);
        replySetEvent(id, *request, reply);
        break;
    case EventRoutes::Route::Metrics:
        reply->addHeader("Content-Type", Metrics::contentType());
        reply->addHeader("Cache-Control", "no-cache");
        if (request->command() == QLatin1String("HEAD")) {
            reply->appendRawData(Metrics::instance().exposition());  // the server sends the head only
            break;
        }
        // Chunked: a buffered body gets a line end of the server's own, and
        // an empty line is not valid in the exposition format.
        reply->setUseChunked(true);
        // The headers must go out before the single chunk is appended and sent, hence this order.
        emit reply->requestSendHeaders();
        reply->appendRawData(Metrics::instance().exposition());
        emit reply->requestSendData();
        break;
    case EventRoutes::Route::Status:
        reply->addHeader("Content-Type", StatusPage::contentType());
        reply->addHeader("Cache-Control", "no-cache");
        // The current time is passed in, so the page's ages are computed against one instant.
        reply->appendRawData(StatusPage::build(Metrics::instance(), Metrics::instance().nowMs()));
        break;
    case EventRoutes::Route::Index:
        reply->appendRawData(EventRoutes::indexPage(config.dvrs, config.ios));
        break;
    }
}
