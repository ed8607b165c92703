/*
 * Runs the local IPC hub that the watchdog and the streamers connect to, and keeps one streamer
 * per configured output port alive. start() computes the endpoint, rebuilds the process table from
 * the configuration and binds the hub, retrying on a timer until it succeeds. Once bound,
 * handleIPCStarted() starts the check timer and asks the watchdog to launch every streamer. Any
 * message marks its sender connected: a streamer's "reset" is answered with its URLs and
 * "streaming", and "ping" refreshes lastSeen. handleTimeout() relaunches streamers whose last ping
 * is too old, and m_slaves lists the expected peers, so any other sender only gets "kill".
 */
#include "RTSPProcessMgr.h"

#include "Config.h"
#include "IpcEndpoint.h"
#include "IpcFolder.h"
#include "ListenAddress.h"
#include "Metrics.h"
#include "StreamerMetrics.h"
#include "zmqIPC_Master.h"

#include <QDebug>

namespace {

// The watchdog's peer identity; createProgsList() keeps its m_slaves entry across rebuilds, unlike
// the streamers' entries.
const QString kWatchdog = QStringLiteral("watchdog");
// Outgoing fields are joined with this character unescaped, and incoming messages are split on it.
const QChar kSeparator = QLatin1Char('$');

} // namespace

RTSPProcessMgr::RTSPProcessMgr(QObject *parent)
    : QObject(parent)
{
    // Seeds the table that sendVersions() forwards to the watchdog; a streamer's "reset" can add
    // its own entry.
    m_versions.insert(QStringLiteral("Service"), QStringLiteral("v4.9-12-zur6279i"));
    connect(&m_checkTimer, &QTimer::timeout, this, &RTSPProcessMgr::handleTimeout);
    connect(&m_restartTimer, &QTimer::timeout, this, &RTSPProcessMgr::handleRestartTimerTimeout);
    // Single-shot: bindHub() re-arms it only after a failed attempt, so a successful bind ends the
    // retries.
    m_bindRetryTimer.setSingleShot(true);
    connect(&m_bindRetryTimer, &QTimer::timeout, this, &RTSPProcessMgr::bindHub);
}

RTSPProcessMgr::~RTSPProcessMgr()
{
    // Disconnecting first keeps the stopped() emitted by stop() from reaching this object while it
    // is being destroyed.
    if (m_master) {
        m_master->disconnect(this);
        m_master->stop();
    }
}

bool RTSPProcessMgr::isHubRunning() const
{
    // The hub counts as running while it holds a socket, that is after a successful start() and
    // before stop().
    return m_master && m_master->isRunning();
}

void RTSPProcessMgr::start()
{
    qDebug() << "void RTSPProcessMgr::start()";
    // A Unix-domain socket in a folder only this user can reach: no other
    // local user can pose as a streamer or as the service.
    const Config &config = Config::instance();
    m_ipcFolder = IpcEndpoint::folder(config.appDir);
    m_endpoint = IpcEndpoint::forFolder(config.appDir, config.ipcPort);
    m_hubProblem.clear();
    qDebug() << QStringLiteral("  Master IPC channel: %1").arg(m_endpoint);

    // The process table is built before binding so that the launches requested from
    // handleIPCStarted() find it filled, and after m_endpoint is set because each streamer's
    // arguments carry that endpoint.
    createProgsList();

    m_checkTimer.setSingleShot(false);
    m_checkTimer.setInterval(m_checkIntervalMs);

    // A second start replaces the hub rather than leaving two on one port.
    if (m_master) {
        m_master->disconnect(this);
        m_master->stop();
        m_master->deleteLater();
    }
    m_master = new zmqIPC_Master(m_endpoint, this);
    // Set before the hub can ever close, so that the "kill" messages sent by stop() still get 500
    // ms to leave.
    m_master->setCloseLinger(hubCloseLingerMs());
    connect(m_master, &zmqIPC_Connection::started, this, &RTSPProcessMgr::handleIPCStarted);
    connect(m_master, &zmqIPC_Connection::stopped, this, &RTSPProcessMgr::handleIPCStopped);
    connect(m_master, &zmqIPC_Connection::messageReceived, this, &RTSPProcessMgr::handleIPCMessage);
    bindHub();

    m_restartTimer.setSingleShot(true);
    m_restartTimer.setInterval(m_restartDelayMs);
}

void RTSPProcessMgr::bindHub()
{
    m_bindRetryTimer.stop();
    // Also the retry timer's slot: a stray timeout after a successful bind, or with no hub, does
    // nothing.
    if (!m_master || m_master->isRunning())
        return;
    const QString tooLong = IpcEndpoint::problem(m_endpoint);
    if (!tooLong.isEmpty()) {
        // Only a shorter application folder or port mends this: no retry.
        reportHubProblem(QStringLiteral("%1; the IPC hub stays closed and no streamer is launched").arg(tooLong));
        return;
    }
    // Creates the folder when missing; a folder that exists with another owner or a wider mode is
    // refused and retried, since it may be corrected while the service runs.
    const IpcFolder::Result folder = IpcFolder::make(m_ipcFolder);
    if (folder.status != IpcFolder::Status::Ready) {
        reportHubProblem(QStringLiteral("Refusing the IPC folder: %1; retrying every %2 ms")
                             .arg(folder.reason)
                             .arg(m_bindRetryMs));
        m_bindRetryTimer.start(m_bindRetryMs);
        return;
    }
    if (m_master->start()) {
        // Clearing the remembered problem lets a later failure with the same text be logged again.
        m_hubProblem.clear();
        return;
    }
    // Keep trying rather than run deaf.
    reportHubProblem(QStringLiteral("Cannot bind the IPC hub to %1, retrying every %2 ms").arg(m_endpoint).arg(m_bindRetryMs));
    m_bindRetryTimer.start(m_bindRetryMs);
}

void RTSPProcessMgr::reportHubProblem(const QString &problem)
{
    // Once per distinct problem, not once per retry.
    if (problem == m_hubProblem)
        return;
    m_hubProblem = problem;
    qDebug() << "void RTSPProcessMgr::bindHub()";
    qDebug() << QStringLiteral("  %1").arg(problem);
}

bool RTSPProcessMgr::hubReady(const char *where) const
{
    if (isHubRunning())
        return true;
    // where only names the refused caller in the log.
    qDebug() << where;
    qDebug() << "  IPC hub not bound yet!";
    return false;
}

void RTSPProcessMgr::stop()
{
    m_checkTimer.stop();
    // A restart still pending would launch everything again after the stop.
    m_restartTimer.stop();
    m_bindRetryTimer.stop();
    // Streamers are killed before the hub stops, because the "kill" messages go out through the
    // hub.
    stopRtspProcesses();
    if (m_master)
        m_master->stop();
}

void RTSPProcessMgr::restart()
{
    // settings.ini, read again, may name another channel: open that one.
    const Config &config = Config::instance();
    if (m_master && IpcEndpoint::forFolder(config.appDir, config.ipcPort) != m_endpoint) {
        stop();
        start();
        return;
    }
    stopRtspProcesses();
    // Set again here because restart() may run before start() ever configured this timer.
    m_restartTimer.setSingleShot(true);
    m_restartTimer.setInterval(m_restartDelayMs);
    m_restartTimer.start();
}

void RTSPProcessMgr::createProgsList()
{
    qDebug() << "void RTSPProcessMgr::createProgsList()";
    const QDateTime at = now();

    // The watchdog keeps its state across rebuilds; every streamer starts over.
    for (const QString &key : m_slaves.keys()) {
        if (key != kWatchdog)
            m_slaves.remove(key);
    }
    if (!m_slaves.contains(kWatchdog))
        m_slaves.insert(kWatchdog, SlaveState{false, at});

    const Config &config = Config::instance();
    const ListenAddress address = ListenAddress::parse(config.bindAddress);
    if (address.isValid()) {
        // An empty bind address text is passed as an empty QString, so build() adds no
        // --bind-address option; otherwise the parsed address's own text is passed.
        m_processes = RTSPProcessList::build(config.streams, config.dvrs, config.appDir, m_endpoint,
                                             address.text().isEmpty() ? QString() : address.address().toString());
    } else {
        // Never wider than asked: no streamer rather than one on every address.
        m_processes.clear();
        qDebug() << QStringLiteral("  %1: no streamer is launched").arg(address.error());
    }
    QList<QSharedPointer<StreamerMetrics>> streamers;
    for (auto it = m_processes.cbegin(); it != m_processes.cend(); ++it) {
        if (!m_slaves.contains(it.key()))
            m_slaves.insert(it.key(), SlaveState{false, at});
        streamers.append(Metrics::instance().streamer(it.key()));
        // Every process starts out down in the metrics; retainStreamers() is handed exactly the
        // current list.
        streamers.last()->down();
    }
    Metrics::instance().retainStreamers(streamers);

    qDebug() << "  Processes:";
    for (auto it = m_processes.cbegin(); it != m_processes.cend(); ++it)
        qDebug() << QStringLiteral("    - %1").arg(it.key());
    qDebug() << "  Expecting slaves:";
    for (auto it = m_slaves.cbegin(); it != m_slaves.cend(); ++it)
        qDebug() << QStringLiteral("    - %1").arg(it.key());
}

void RTSPProcessMgr::startAllRtspSlaves()
{
    if (!hubReady("void RTSPProcessMgr::startAllRtspSlaves()"))
        return;
    // Nothing is queued when refused: an unlaunched streamer goes stale and handleTimeout()
    // retries it through startProcess().
    if (!isSlaveConnected(kWatchdog)) {
        qDebug() << "void RTSPProcessMgr::startAllRtspSlaves()";
        qDebug() << "  Wathdog hadn't been connected yet!";
        return;
    }
    for (const QString &key : m_processes.keys())
        startProcess(key);
}

void RTSPProcessMgr::startProcess(const QString &id)
{
    if (!hubReady("void RTSPProcessMgr::startProcess(QString)"))
        return;
    if (!isSlaveConnected(kWatchdog)) {
        qDebug() << "void RTSPProcessMgr::startProcess(QString)";
        qDebug() << "  Watchdog hadn't been connected yet!";
        return;
    }
    const auto entry = m_processes.constFind(id);
    if (entry == m_processes.cend())
        return;
    qDebug() << QStringLiteral("Requesting watchdog to start slave %1").arg(id);
    // Example for key "8554" with no bind address: "launch$<program>$<endpoint>$8554". An unknown
    // id sends nothing, and launched() records the request, not a confirmed start.
    QStringList fields{QStringLiteral("launch"), entry->program};
    fields += entry->args;
    send(kWatchdog, fields.join(kSeparator));
    Metrics::instance().streamer(id)->launched();
}

void RTSPProcessMgr::stopRtspProcesses()
{
    // "kill" goes to each streamer itself, so it does not wait for the
    // watchdog: a streamer left running would keep the old URLs and
    // credentials. The relaunch waits for the watchdog instead.
    for (const QString &key : m_processes.keys()) {
        if (isSlaveConnected(key))
            stopProcess(key);
    }
}

void RTSPProcessMgr::stopProcess(const QString &id)
{
    if (!isSlaveConnected(id)) {
        qDebug() << "void RTSPProcessMgr::stopProcess(QString)";
        qDebug() << QStringLiteral("  Slave %1 hadn't been connected yet!").arg(id);
        return;
    }
    qDebug() << QStringLiteral("Requesting watchdog to stop slave %1").arg(id);
    // The streamer is told directly; the watchdog only ever launches.
    send(id, QStringLiteral("kill"));
    // Marking it disconnected at once keeps a second stopRtspProcesses() from killing it again;
    // lastSeen stays as it was.
    setSlaveDisconnected(id);
    Metrics::instance().streamer(id)->down();
}

void RTSPProcessMgr::sendControlSignals(const QString &id)
{
    if (!isSlaveConnected(id)) {
        qDebug() << "void RTSPProcessMgr::sendControlSignals(QString)";
        qDebug() << QStringLiteral("  Slave %1 hadn't been connected yet!").arg(id);
        return;
    }
    const auto entry = m_processes.constFind(id);
    if (entry == m_processes.cend())
        return;
    // One "url$<RTSP URL>$<display name>" per source, in the order build() added them, then
    // "streaming".
    for (const auto &url : entry->urls)
        send(id, QStringList{QStringLiteral("url"), url.first, url.second}.join(kSeparator));
    send(id, QStringLiteral("streaming"));
}

void RTSPProcessMgr::sendVersions()
{
    // One "version$<name>$<value>" message per entry, in QHash order.
    for (auto it = m_versions.cbegin(); it != m_versions.cend(); ++it)
        send(kWatchdog, QStringList{QStringLiteral("version"), it.key(), it.value()}.join(kSeparator));
}

bool RTSPProcessMgr::isSlaveConnected(const QString &id) const
{
    const auto it = m_slaves.constFind(id);
    return it != m_slaves.cend() && it->connected;
}

void RTSPProcessMgr::setSlaveConnected(const QString &id)
{
    // operator[] adds a default entry for an unknown id, which from then on counts as an expected
    // peer in handleIPCMessage().
    SlaveState &state = m_slaves[id];
    if (!state.connected) {
        state.connected = true;
        qDebug() << QStringLiteral("Slave connected: %1").arg(id);
    }
}

void RTSPProcessMgr::setSlaveDisconnected(const QString &id)
{
    SlaveState &state = m_slaves[id];
    if (state.connected) {
        state.connected = false;
        qDebug() << QStringLiteral("Slave disconnected: %1").arg(id);
    }
}

void RTSPProcessMgr::handleIPCStarted()
{
    // Staleness is only checked once the hub is bound, when peers can reach it.
    m_checkTimer.start();
    startAllRtspSlaves();
}

void RTSPProcessMgr::handleIPCStopped()
{
}

void RTSPProcessMgr::handleIPCMessage(const QString &sender, const QString &message)
{
    // No escaping on the channel: every "$" separates two fields.
    const QStringList fields = message.split(kSeparator, Qt::KeepEmptyParts, Qt::CaseSensitive);
    // split() returns at least one element, so first() exists even for an empty message.
    const QString &command = fields.first();

    if (!m_slaves.contains(sender)) {
        qDebug() << QStringLiteral("Unexpected slave connected: %1").arg(sender);
        send(sender, QStringLiteral("kill"));
        return;
    }
    if (!isSlaveConnected(sender))
        setSlaveConnected(sender);

    if (command == QLatin1String("reset")) {
        if (sender == kWatchdog) {
            sendVersions();
        } else {
            // Example: "reset$streamer$1.2" gives three fields and stores "1.2" under "streamer";
            // entries are keyed by name, so peers reporting the same name share one entry.
            if (fields.size() == 3)
                m_versions.insert(fields.at(1), fields.at(2));
            sendControlSignals(sender);
        }
    } else if (command == QLatin1String("ping")) {
        // Only "ping" refreshes lastSeen, so a peer that sends nothing but other messages still
        // goes stale.
        m_slaves[sender].lastSeen = now();
        send(sender, QStringLiteral("pong"));
        if (m_processes.contains(sender))
            Metrics::instance().streamer(sender)->pinged();
    } else if (command == QLatin1String("version")) {
        sendVersions();
    }
}

bool RTSPProcessMgr::isStale(const QDateTime &lastSeen, const QDateTime &at) const
{
    // Whole seconds: exactly the limit is not stale yet.
    return qAbs(lastSeen.secsTo(at)) > m_staleAfterSecs;
}

void RTSPProcessMgr::handleTimeout()
{
    const QDateTime at = now();
    for (const QString &key : m_processes.keys()) {
        const auto it = m_slaves.find(key);
        if (it == m_slaves.end() || !isStale(it->lastSeen, at))
            continue;
        // Resetting lastSeen gives the relaunched streamer a full window rather than a new launch
        // request on every 2 s check; if startProcess() refuses, the next attempt follows one
        // window later.
        it->lastSeen = at;
        it->connected = false;
        qDebug() << QStringLiteral("Slave %1 disconnected, relaunching ...").arg(key);
        Metrics::instance().streamer(key)->down();
        startProcess(key);
    }

    const auto watchdog = m_slaves.find(kWatchdog);
    // The watchdog is only marked disconnected, and launches then wait until its next message.
    if (watchdog != m_slaves.end() && isStale(watchdog->lastSeen, at)) {
        watchdog->lastSeen = at;
        watchdog->connected = false;
        qDebug() << "Watchdog disconnected";
    }
}

void RTSPProcessMgr::handleRestartTimerTimeout()
{
    // Rebuilds from the configuration as it now reads, then asks for every launch.
    createProgsList();
    startAllRtspSlaves();
}

void RTSPProcessMgr::send(const QString &identity, const QString &message)
{
    // Undeliverable messages are lost; the staleness rule recovers.
    if (m_master)
        m_master->send(identity, message);
}
