#include "Config.h"
#include "Metrics.h"
#include "StreamerMetrics.h"
#include "zmq_Context.h"
#include "RTSPProcessMgr.h"
#include "zmqIPC_Slave.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <zmq.hpp>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using TestSupport::waitUntil;

namespace {

// A peer process stand-in: a slave under a fixed identity that records what
// the manager tells it.
class Peer
{
public:
    Peer(const QString &endpoint, const QString &identity)
        : m_slave(endpoint, identity)
    {
        QObject::connect(&m_slave, &zmqIPC_Connection::messageReceived, &m_slave,
                         [this](const QString &, const QString &message) { inbox.append(message); });
        m_slave.start();
    }

    void send(const QString &message) { m_slave.send(message); }

    // Sends "ping" and waits for its reply ("pong", or "kill" for a
    // stranger) behind `expected` earlier messages: replies to everything
    // sent before are then in the inbox, in order. Returns those earlier
    // messages and clears the inbox; a missing or extra message shows as a
    // list that differs from the expected one.
    QStringList sync(int expected = 0, const QString &reply = QStringLiteral("pong"))
    {
        send(QStringLiteral("ping"));
        if (!waitUntil([&] { return inbox.size() > expected && inbox.last() == reply; }))
            return inbox + QStringList{QStringLiteral("<no %1>").arg(reply)};
        inbox.removeLast();
        const QStringList earlier = inbox;
        inbox.clear();
        return earlier;
    }

    QStringList inbox;

private:
    zmqIPC_Slave m_slave;
};

DVRInfo makeDvr(int id, const QString &name)
{
    DVRInfo d;
    d.id = id;
    d.name = name;
    d.ip = QStringLiteral("127.0.0.1");
    d.user = QStringLiteral("admin");
    d.pass = QStringLiteral("pw");
    return d;
}

StreamInfo makeStream(int id, const QString &name, int type, int outPort, const QList<int> &channels)
{
    StreamInfo s;
    s.id = id;
    s.name = name;
    s.dvrId = 1;
    s.type = type;
    s.profile = 0;
    s.inPort = 554;
    s.outPort = outPort;
    s.channels = channels;
    return s;
}

const QString kVersion = QStringLiteral("version$Service$v4.9-12-zur6279i");

// Every message logged while it lives, one per entry.
class LogCapture
{
public:
    LogCapture() { s_lines.clear(); m_previous = qInstallMessageHandler(&LogCapture::handler); }
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    static int count(const QString &line) { return s_lines.count(line); }
    static QString text() { return s_lines.join(QLatin1Char('\n')); }

private:
    static void handler(QtMsgType, const QMessageLogContext &, const QString &message) { s_lines.append(message); }
    static QStringList s_lines;
    QtMessageHandler m_previous;
};
QStringList LogCapture::s_lines;

} // namespace

class tst_RTSPProcessMgr : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void constructedIdle();
    void startBuildsListAndHub();
    void rebuildKeepsWatchdogOnly();
    void messageTable_data();
    void messageTable();
    void versionFromStreamerGoesToWatchdog();
    void launchesRefusedBeforeWatchdog();
    void staleStreamerRelaunched();
    void silentWatchdogDisconnected();
    void checkTimerDrivesRelaunch();
    void killOnStop();
    void killWithoutWatchdogRelaunchLater();
    void killOnRestartThenLaunch();
    void defaultRestartDelayIsFiveSeconds();
    void stopCancelsPendingRestart();
    void channelIsPrivateSocketOfAppFolder();
    void unsafeFolderRetriedNoLaunchMeanwhile_data();
    void unsafeFolderRetriedNoLaunchMeanwhile();
    void tooLongSocketPathIsClearError();
    void failedBindRetried();
    void restartOnAnotherChannelMovesTheHub();
    void strangerFlood();
    void badInputNeverHurts();
    void logLines();
    void bindAddressInLaunch_data();
    void bindAddressInLaunch();

private:
    void startManager();
    void advance(int seconds) { m_now = m_now.addSecs(seconds); }

    std::unique_ptr<RTSPProcessMgr> m_mgr;
    QDateTime m_now;
    std::unique_ptr<QTemporaryDir> m_appDir;
    QString m_endpoint;
    QString m_program;
};

void tst_RTSPProcessMgr::init()
{
    Config &config = Config::instance();
    config.ipcPort = TestSupport::freePort();
    config.bindAddress.clear();
    m_appDir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_appDir->isValid());
    config.appDir = m_appDir->path();
    m_program = m_appDir->filePath(QStringLiteral("Cadmill.exe"));
    config.dvrs = {{1, makeDvr(1, QStringLiteral("Hall"))}};
    config.streams.clear();
    config.streams.insert(1, makeStream(1, QStringLiteral("Front"), 7, 8554, {1, 2}));
    config.streams.insert(2, makeStream(2, QStringLiteral("Back"), 6, 8555, {}));
    config.streams.insert(3, makeStream(3, QStringLiteral("Mjpeg"), 0, 8080, {1}));
    m_endpoint = QStringLiteral("ipc://%1/ipc/%2").arg(m_appDir->path()).arg(config.ipcPort);

    m_now = QDateTime(QDate(2024, 1, 1), QTime(12, 0), Qt::UTC);
    m_mgr = std::make_unique<RTSPProcessMgr>();
    m_mgr->setClock([this] { return m_now; });
    m_mgr->setCheckInterval(3600 * 1000);  // tests call handleTimeout() themselves
    m_mgr->setRestartDelay(50);
}

void tst_RTSPProcessMgr::cleanup()
{
    m_mgr.reset();
    m_appDir.reset();
}

void tst_RTSPProcessMgr::startManager()
{
    m_mgr->start();
    QVERIFY(m_mgr->isHubRunning());
}

void tst_RTSPProcessMgr::constructedIdle()
{
    RTSPProcessMgr mgr;
    QCOMPARE(mgr.versions(), (QHash<QString, QString>{{"Service", "v4.9-12-zur6279i"}}));
    QVERIFY(mgr.processes().isEmpty());
    QVERIFY(mgr.slaves().isEmpty());
    QVERIFY(!mgr.isCheckTimerActive());
    QVERIFY(!mgr.isHubRunning());
    QCOMPARE(mgr.checkInterval(), 2000);
    QCOMPARE(mgr.staleAfter(), 20);
    QCOMPARE(mgr.restartDelay(), 5000);
    mgr.stop();  // before any start: harmless
    QVERIFY(!mgr.isSlaveConnected(QStringLiteral("watchdog")));
}

void tst_RTSPProcessMgr::startBuildsListAndHub()
{
    startManager();
    QCOMPARE(m_mgr->endpoint(), m_endpoint);
    QStringList keys = m_mgr->processes().keys();
    keys.sort();
    QCOMPARE(keys, (QStringList{"8554", "8555"}));
    const ProcessInfo p = m_mgr->processes().value(QStringLiteral("8554"));
    QCOMPARE(p.program, m_program);
    QCOMPARE(p.args, (QStringList{m_endpoint, "8554"}));
    QCOMPARE(p.urls.size(), 2);

    QStringList slaves = m_mgr->slaves().keys();
    slaves.sort();
    QCOMPARE(slaves, (QStringList{"8554", "8555", "watchdog"}));
    for (const SlaveState &s : m_mgr->slaves()) {
        QVERIFY(!s.connected);
        QCOMPARE(s.lastSeen, m_now);
    }
    QVERIFY(m_mgr->isCheckTimerActive());
}

void tst_RTSPProcessMgr::rebuildKeepsWatchdogOnly()
{
    startManager();
    Peer watchdog(m_endpoint, QStringLiteral("watchdog"));
    Peer streamer(m_endpoint, QStringLiteral("8554"));
    QCOMPARE(watchdog.sync(), QStringList());
    QCOMPARE(streamer.sync(), QStringList());
    QVERIFY(m_mgr->isSlaveConnected(QStringLiteral("8554")));

    Config::instance().streams.remove(2);
    Config::instance().streams.insert(4, makeStream(4, QStringLiteral("Side"), 5, 8556, {3}));
    advance(5);
    m_mgr->createProgsList();
    QStringList slaves = m_mgr->slaves().keys();
    slaves.sort();
    QCOMPARE(slaves, (QStringList{"8554", "8556", "watchdog"}));
    QVERIFY(m_mgr->isSlaveConnected(QStringLiteral("watchdog")));
    QVERIFY(!m_mgr->isSlaveConnected(QStringLiteral("8554")));
    QCOMPARE(m_mgr->slaves().value(QStringLiteral("8556")).lastSeen, m_now);

    // A streamer of the old list is now a stranger.
    Peer old(m_endpoint, QStringLiteral("8555"));
    QCOMPARE(old.sync(0, QStringLiteral("kill")), QStringList());
}

void tst_RTSPProcessMgr::messageTable_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<QStringList>("versions");  // besides Service

    const QStringList urls{QStringLiteral("url$rtsp://admin:pw@127.0.0.1:554/1/h264major$Hall/Front/1"),
                           QStringLiteral("url$rtsp://admin:pw@127.0.0.1:554/2/h264major$Hall/Front/2"),
                           QStringLiteral("streaming")};
    QTest::newRow("watchdog reset") << "watchdog" << "reset" << QStringList{kVersion} << QStringList();
    QTest::newRow("watchdog reset with args") << "watchdog" << "reset$Watchdog$2.0" << QStringList{kVersion}
                                              << QStringList();
    QTest::newRow("reset, no args") << "8554" << "reset" << urls << QStringList();
    QTest::newRow("reset, one arg") << "8554" << "reset$Cadmill" << urls << QStringList();
    QTest::newRow("reset, two args") << "8554" << "reset$Cadmill$1.2.3" << urls << QStringList{"Cadmill=1.2.3"};
    QTest::newRow("reset, three args") << "8554" << "reset$Cadmill$1$2" << urls << QStringList();
    QTest::newRow("reset, empty name") << "8554" << "reset$$x" << urls << QStringList{"=x"};
    QTest::newRow("reset without urls") << "8555" << "reset" << QStringList{"streaming"} << QStringList();
    QTest::newRow("ping with args") << "8554" << "ping$1$2" << QStringList{"pong"} << QStringList();
    QTest::newRow("watchdog ping") << "watchdog" << "ping" << QStringList{"pong"} << QStringList();
    QTest::newRow("empty payload") << "8554" << "" << QStringList() << QStringList();
    QTest::newRow("unknown command") << "8554" << "launch$x$y" << QStringList() << QStringList();
    QTest::newRow("commands are case-sensitive") << "8554" << "PING" << QStringList() << QStringList();
    QTest::newRow("pong is not ping") << "watchdog" << "pong" << QStringList() << QStringList();
    QTest::newRow("hundreds of fields") << "8554" << "ping" + QString("$x").repeated(500) << QStringList{"pong"}
                                        << QStringList();
    QTest::newRow("hundreds of empty fields") << "8554" << "reset" + QString("$").repeated(700) << urls
                                              << QStringList();
    QTest::newRow("stranger ping") << "9999" << "ping" << QStringList{"kill"} << QStringList();
    QTest::newRow("stranger empty") << "9999" << "" << QStringList{"kill"} << QStringList();
    QTest::newRow("stranger reset") << "8554x" << "reset$Cadmill$9" << QStringList{"kill"} << QStringList();
}

void tst_RTSPProcessMgr::messageTable()
{
    QFETCH(QString, sender);
    QFETCH(QString, payload);
    QFETCH(QStringList, replies);
    QFETCH(QStringList, versions);

    startManager();
    const bool stranger = !m_mgr->slaves().contains(sender);

    Peer peer(m_endpoint, sender);
    peer.send(payload);
    QCOMPARE(peer.sync(replies.size(), stranger ? QStringLiteral("kill") : QStringLiteral("pong")), replies);

    if (stranger) {
        QVERIFY(!m_mgr->slaves().contains(sender));
    } else {
        QVERIFY(m_mgr->isSlaveConnected(sender));
    }
    QHash<QString, QString> expected{{"Service", "v4.9-12-zur6279i"}};
    for (const QString &v : versions)
        expected.insert(v.section('=', 0, 0), v.section('=', 1));
    QCOMPARE(m_mgr->versions(), expected);
}

void tst_RTSPProcessMgr::versionFromStreamerGoesToWatchdog()
{
    startManager();
    Peer watchdog(m_endpoint, QStringLiteral("watchdog"));
    Peer streamer(m_endpoint, QStringLiteral("8554"));
    QCOMPARE(watchdog.sync(), QStringList());
    streamer.send(QStringLiteral("reset$Cadmill$7.1"));
    QCOMPARE(streamer.sync(3).size(), 3);
    streamer.send(QStringLiteral("version"));
    QCOMPARE(streamer.sync(), QStringList());
    QStringList got = watchdog.sync(2);
    got.sort();
    QCOMPARE(got, (QStringList{"version$Cadmill$7.1", kVersion}));
}

void tst_RTSPProcessMgr::launchesRefusedBeforeWatchdog()
{
    startManager();
    Peer watchdog(m_endpoint, QStringLiteral("watchdog"));  // connected, but silent so far
    advance(30);
    m_mgr->handleTimeout();
    m_mgr->startAllRtspSlaves();
    m_mgr->startProcess(QStringLiteral("8554"));
    // The pong of this first message is the first thing the watchdog ever gets.
    QCOMPARE(watchdog.sync(), QStringList());

    // Now it has spoken: launches go out, one per process.
    m_mgr->startAllRtspSlaves();
    QStringList got = watchdog.sync(2);
    got.sort();
    QCOMPARE(got, (QStringList{QStringLiteral("launch$%1$%2$8554").arg(m_program, m_endpoint),
                               QStringLiteral("launch$%1$%2$8555").arg(m_program, m_endpoint)}));
}

void tst_RTSPProcessMgr::staleStreamerRelaunched()
{
    startManager();
    Peer watchdog(m_endpoint, QStringLiteral("watchdog"));
    QCOMPARE(watchdog.sync(), QStringList());
    const QString launch8554 = QStringLiteral("launch$%1$%2$8554").arg(m_program, m_endpoint);
    const QString launch8555 = QStringLiteral("launch$%1$%2$8555").arg(m_program, m_endpoint);
    const QSharedPointer<const StreamerMetrics> figures = Metrics::instance().streamer(QStringLiteral("8554"));
    const quint64 launches = figures->launches();
    QVERIFY(!figures->isUp());

    // Exactly 20 s after the list was built is not stale yet.
    advance(20);
    m_mgr->handleTimeout();
    QCOMPARE(watchdog.sync(), QStringList());

    // 21 s is: both streamers are launched, once.
    advance(1);
    m_mgr->handleTimeout();
    m_mgr->handleTimeout();
    QStringList got = watchdog.sync(2);
    got.sort();
    QCOMPARE(got, (QStringList{launch8554, launch8555}));
    QCOMPARE(figures->launches(), launches + 1);

    // 8554 comes up and pings; 8555 never does.
    Peer streamer(m_endpoint, QStringLiteral("8554"));
    advance(9);
    QCOMPARE(streamer.sync(), QStringList());
    QVERIFY(m_mgr->isSlaveConnected(QStringLiteral("8554")));
    QVERIFY(figures->isUp());
    QVERIFY(!Metrics::instance().streamer(QStringLiteral("8555"))->isUp());
    QCOMPARE(watchdog.sync(), QStringList());
    advance(12);  // 21 s since the launch, 12 s since 8554's ping
    m_mgr->handleTimeout();
    QCOMPARE(watchdog.sync(1), QStringList{launch8555});
    QVERIFY(m_mgr->isSlaveConnected(QStringLiteral("8554")));

    // 8554 falls silent too: marked disconnected and relaunched.
    advance(21);
    QCOMPARE(watchdog.sync(), QStringList());
    m_mgr->handleTimeout();
    got = watchdog.sync(2);
    got.sort();
    QCOMPARE(got, (QStringList{launch8554, launch8555}));
    QVERIFY(!m_mgr->isSlaveConnected(QStringLiteral("8554")));
    QVERIFY(!figures->isUp());
    QCOMPARE(figures->launches(), launches + 2);
}

void tst_RTSPProcessMgr::silentWatchdogDisconnected()
{
    startManager();
    Peer watchdog(m_endpoint, QStringLiteral("watchdog"));
    QCOMPARE(watchdog.sync(), QStringList());
    advance(5);
    QCOMPARE(watchdog.sync(), QStringList());  // pings at +5 s
    advance(21);
    m_mgr->handleTimeout();  // streamers relaunched first, then the watchdog found silent
    QCOMPARE(watchdog.inbox.size(), 0);
    QVERIFY(waitUntil([&] { return watchdog.inbox.size() == 2; }));
    QVERIFY(!m_mgr->isSlaveConnected(QStringLiteral("watchdog")));

    // With the watchdog gone, launches are refused until it speaks again.
    watchdog.inbox.clear();
    advance(21);
    m_mgr->handleTimeout();
    m_mgr->startAllRtspSlaves();
    QCOMPARE(watchdog.sync(), QStringList());
    QVERIFY(m_mgr->isSlaveConnected(QStringLiteral("watchdog")));
}

void tst_RTSPProcessMgr::checkTimerDrivesRelaunch()
{
    m_mgr->setCheckInterval(20);
    startManager();
    Peer watchdog(m_endpoint, QStringLiteral("watchdog"));
    QCOMPARE(watchdog.sync(), QStringList());
    advance(21);
    QVERIFY(waitUntil([&] { return watchdog.inbox.size() == 2; }));
    QVERIFY(watchdog.inbox.at(0).startsWith(QLatin1String("launch$")));
}

void tst_RTSPProcessMgr::killOnStop()
{
    startManager();
    Peer watchdog(m_endpoint, QStringLiteral("watchdog"));
    Peer streamer(m_endpoint, QStringLiteral("8554"));
    Peer silent(m_endpoint, QStringLiteral("8555"));
    QCOMPARE(watchdog.sync(), QStringList());
    streamer.send(QStringLiteral("reset"));
    QCOMPARE(streamer.sync(3).size(), 3);

    QCOMPARE(streamer.sync(), QStringList());
    QVERIFY(Metrics::instance().streamer(QStringLiteral("8554"))->isUp());

    m_mgr->stop();
    QVERIFY(!m_mgr->isHubRunning());
    QVERIFY(!m_mgr->isCheckTimerActive());
    QVERIFY(!m_mgr->isSlaveConnected(QStringLiteral("8554")));
    QVERIFY(!Metrics::instance().streamer(QStringLiteral("8554"))->isUp());
    // The hub is closed, yet its last word is delivered.
    QVERIFY(waitUntil([&] { return streamer.inbox == QStringList{"kill"}; }));
    QTest::qWait(50);
    QCOMPARE(silent.inbox, QStringList());
    QCOMPARE(watchdog.inbox, QStringList());
}

void tst_RTSPProcessMgr::killWithoutWatchdogRelaunchLater()
{
    // A configuration pushed while the watchdog is not (yet) counted as
    // connected: the running streamer must still drop its old URLs.
    LogCapture log;
    startManager();
    Peer streamer(m_endpoint, QStringLiteral("8554"));
    streamer.send(QStringLiteral("reset"));
    const QStringList before = streamer.sync(3);
    QCOMPARE(before.size(), 3);
    QVERIFY(before.first().contains(QLatin1String("admin:pw@")));

    Config::instance().dvrs[1].pass = QStringLiteral("changed");
    m_mgr->restart();
    QVERIFY(!m_mgr->isSlaveConnected(QStringLiteral("8554")));
    QCOMPARE(streamer.sync(1), QStringList{"kill"});
    QCOMPARE(log.count(QStringLiteral("\"Requesting watchdog to stop slave 8554\"")), 1);

    // The relaunch waits for the watchdog.
    QTRY_VERIFY(!m_mgr->isRestartPending());
    QCOMPARE(log.count(QStringLiteral("  Wathdog hadn't been connected yet!")), 2);  // at start and now
    Peer watchdog(m_endpoint, QStringLiteral("watchdog"));
    QCOMPARE(watchdog.sync(), QStringList());
    advance(21);
    QCOMPARE(watchdog.sync(), QStringList());
    m_mgr->handleTimeout();
    QStringList got = watchdog.sync(2);
    got.sort();
    QCOMPARE(got, (QStringList{QStringLiteral("launch$%1$%2$8554").arg(m_program, m_endpoint),
                               QStringLiteral("launch$%1$%2$8555").arg(m_program, m_endpoint)}));

    // The relaunched streamer gets the new password.
    streamer.send(QStringLiteral("reset"));
    const QStringList after = streamer.sync(3);
    QCOMPARE(after.size(), 3);
    QVERIFY(after.first().contains(QLatin1String("admin:changed@")));
}

void tst_RTSPProcessMgr::killOnRestartThenLaunch()
{
    startManager();
    Peer watchdog(m_endpoint, QStringLiteral("watchdog"));
    Peer streamer(m_endpoint, QStringLiteral("8554"));
    QCOMPARE(watchdog.sync(), QStringList());
    streamer.send(QStringLiteral("reset"));
    QCOMPARE(streamer.sync(3).size(), 3);

    // A new configuration: 8555 goes, 8556 comes.
    Config::instance().streams.remove(2);
    Config::instance().streams.insert(4, makeStream(4, QStringLiteral("Side"), 5, 8556, {3}));
    m_mgr->restart();
    QVERIFY(m_mgr->isRestartPending());
    QCOMPARE(streamer.sync(1), QStringList{"kill"});
    QCOMPARE(watchdog.sync(), QStringList());  // nothing launched yet

    QTRY_VERIFY(!m_mgr->isRestartPending());
    QStringList got = watchdog.sync(2);
    got.sort();
    QCOMPARE(got, (QStringList{QStringLiteral("launch$%1$%2$8554").arg(m_program, m_endpoint),
                               QStringLiteral("launch$%1$%2$8556").arg(m_program, m_endpoint)}));
    QVERIFY(!m_mgr->slaves().contains(QStringLiteral("8555")));

    // The relaunched streamer gets the new list's URLs.
    streamer.send(QStringLiteral("reset"));
    QCOMPARE(streamer.sync(3).size(), 3);
    Peer side(m_endpoint, QStringLiteral("8556"));
    side.send(QStringLiteral("reset"));
    QCOMPARE(side.sync(2), (QStringList{"url$rtsp://admin:pw@127.0.0.1:554/cam/realmonitor?channel=3&subtype=1$Hall/Side/3",
                                       "streaming"}));
}

void tst_RTSPProcessMgr::defaultRestartDelayIsFiveSeconds()
{
    RTSPProcessMgr mgr;
    QCOMPARE(mgr.restartDelay(), 5000);
    mgr.restart();
    QVERIFY(mgr.isRestartPending());
    QVERIFY2(mgr.restartTimeRemaining() > 3000 && mgr.restartTimeRemaining() <= 5250,  // coarse timers may run 5 % late
             qPrintable(QString::number(mgr.restartTimeRemaining())));
    mgr.stop();
    QVERIFY(!mgr.isRestartPending());  // a stop cancels the pending restart
}

void tst_RTSPProcessMgr::stopCancelsPendingRestart()
{
    startManager();
    Peer watchdog(m_endpoint, QStringLiteral("watchdog"));
    QCOMPARE(watchdog.sync(), QStringList());
    LogCapture log;
    m_mgr->restart();
    m_mgr->stop();
    QVERIFY(!m_mgr->isRestartPending());

    // Well past the restart delay: no rebuild, no launch.
    QTest::qWait(m_mgr->restartDelay() * 6);
    QCOMPARE(log.count(QStringLiteral("void RTSPProcessMgr::createProgsList()")), 0);
    QCOMPARE(log.count(QStringLiteral("\"Requesting watchdog to start slave 8554\"")), 0);
    QCOMPARE(log.count(QStringLiteral("void RTSPProcessMgr::startAllRtspSlaves()")), 0);
    QCOMPARE(watchdog.inbox, QStringList());
}

void tst_RTSPProcessMgr::channelIsPrivateSocketOfAppFolder()
{
    // The hub lies in a folder it makes for itself, closed to everyone else.
    const QString folder = m_appDir->filePath(QStringLiteral("ipc"));
    QVERIFY(!QFile::exists(folder));
    startManager();
    QCOMPARE(m_mgr->endpoint(), m_endpoint);
    struct stat info;
    QCOMPARE(::lstat(QFile::encodeName(folder).constData(), &info), 0);
    QVERIFY(S_ISDIR(info.st_mode));
    QCOMPARE(info.st_mode & 07777, mode_t(0700));
    QCOMPARE(info.st_uid, ::geteuid());
    const QString socketPath = QStringLiteral("%1/%2").arg(folder).arg(Config::instance().ipcPort);
    QCOMPARE(::lstat(QFile::encodeName(socketPath).constData(), &info), 0);
    QVERIFY(S_ISSOCK(info.st_mode));

    // No TCP port is held: the port number only names the socket.
    QTcpServer other;
    QVERIFY(other.listen(QHostAddress::LocalHost, quint16(Config::instance().ipcPort)));

    // A peer reaches it through the path.
    Peer watchdog(m_endpoint, QStringLiteral("watchdog"));
    QCOMPARE(watchdog.sync(), QStringList());
}

void tst_RTSPProcessMgr::unsafeFolderRetriedNoLaunchMeanwhile_data()
{
    QTest::addColumn<uint>("owner");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("reason");
    // Tests run as root or as a user: another owner takes root's rights.
    QTest::newRow("reachable by the group") << uint(::geteuid()) << 0750 << "can be reached by other users (mode 0750";
    QTest::newRow("reachable by anyone") << uint(::geteuid()) << 0777 << "can be reached by other users (mode 0777";
    if (::geteuid() == 0)
        QTest::newRow("another user's") << 65534u << 0700 << "belongs to user id 65534, not to this process's user id 0";
}

void tst_RTSPProcessMgr::unsafeFolderRetriedNoLaunchMeanwhile()
{
    QFETCH(uint, owner);
    QFETCH(int, mode);
    QFETCH(QString, reason);
    m_mgr->setBindRetryInterval(50);
    QCOMPARE(RTSPProcessMgr().bindRetryInterval(), 3000);

    // A first run knew the watchdog; then the service stops and the folder
    // is found changed when it starts again.
    startManager();
    {
        Peer watchdog(m_endpoint, QStringLiteral("watchdog"));
        QCOMPARE(watchdog.sync(), QStringList());
    }
    m_mgr->stop();
    const QString folder = m_appDir->filePath(QStringLiteral("ipc"));
    const QByteArray native = QFile::encodeName(folder);
    QCOMPARE(::chmod(native.constData(), mode_t(mode)), 0);
    QCOMPARE(::chown(native.constData(), uid_t(owner), gid_t(-1)), 0);

    LogCapture log;
    m_mgr->start();
    QVERIFY(!m_mgr->isHubRunning());
    QVERIFY(m_mgr->isBindRetryPending());
    QCOMPARE(log.count(QStringLiteral("void RTSPProcessMgr::bindHub()")), 1);
    QVERIFY2(log.text().contains(QStringLiteral("Refusing the IPC folder: %1 %2").arg(folder, reason)),
             qPrintable(log.text()));
    QTest::qWait(300);  // several retries
    QVERIFY(!m_mgr->isHubRunning());
    QCOMPARE(log.count(QStringLiteral("void RTSPProcessMgr::bindHub()")), 1);  // logged once, not per retry

    // The watchdog still counts as connected, yet nothing is launched.
    QVERIFY(m_mgr->isSlaveConnected(QStringLiteral("watchdog")));
    m_mgr->startAllRtspSlaves();
    m_mgr->startProcess(QStringLiteral("8554"));
    m_mgr->restart();
    QTRY_VERIFY(!m_mgr->isRestartPending());
    QCOMPARE(log.count(QStringLiteral("\"Requesting watchdog to start slave 8554\"")), 0);
    QCOMPARE(log.count(QStringLiteral("\"Requesting watchdog to start slave 8555\"")), 0);
    QVERIFY(log.count(QStringLiteral("  IPC hub not bound yet!")) >= 3);

    // The folder is mended: the hub binds, stops retrying, and launches follow.
    QCOMPARE(::chown(native.constData(), ::geteuid(), gid_t(-1)), 0);
    QCOMPARE(::chmod(native.constData(), 0700), 0);
    QVERIFY(waitUntil([&] { return m_mgr->isHubRunning(); }));
    QVERIFY(m_mgr->isCheckTimerActive());
    QVERIFY(!m_mgr->isBindRetryPending());
    Peer watchdog(m_endpoint, QStringLiteral("watchdog"));
    advance(21);
    QCOMPARE(watchdog.sync(), QStringList());
    m_mgr->handleTimeout();
    QStringList got = watchdog.sync(2);
    got.sort();
    QCOMPARE(got, (QStringList{QStringLiteral("launch$%1$%2$8554").arg(m_program, m_endpoint),
                               QStringLiteral("launch$%1$%2$8555").arg(m_program, m_endpoint)}));

    // A stop ends the retrying too.
    m_mgr->stop();
    QCOMPARE(::chmod(native.constData(), mode_t(mode)), 0);
    QCOMPARE(::chown(native.constData(), uid_t(owner), gid_t(-1)), 0);
    m_mgr->start();
    QVERIFY(m_mgr->isBindRetryPending());
    m_mgr->stop();
    QVERIFY(!m_mgr->isBindRetryPending());
}

void tst_RTSPProcessMgr::tooLongSocketPathIsClearError()
{
    // An application folder so deep that its socket path cannot be bound.
    QString deep = m_appDir->path();
    while (deep.size() < 120)
        deep += QStringLiteral("/deep-folder");
    QVERIFY(QDir().mkpath(deep));
    Config::instance().appDir = deep;
    const QString path = QStringLiteral("%1/ipc/%2").arg(deep).arg(Config::instance().ipcPort);

    LogCapture log;
    m_mgr->setBindRetryInterval(50);
    m_mgr->start();
    QVERIFY(!m_mgr->isHubRunning());
    QVERIFY(!m_mgr->isBindRetryPending());  // nothing to retry: the path stays too long
    QCOMPARE(log.count(QStringLiteral("\"  Master IPC channel: ipc://%1\"").arg(path)), 1);
    QCOMPARE(log.count(QStringLiteral("\"  IPC socket path too long: %1 bytes where the system allows 107: %2; "
                                      "the IPC hub stays closed and no streamer is launched\"")
                           .arg(QFile::encodeName(path).size())
                           .arg(path)),
             1);

    // A peer told the same endpoint says the same instead of waiting in silence.
    zmqIPC_Slave peer(QStringLiteral("ipc://%1").arg(path), QStringLiteral("watchdog"));
    QVERIFY(!peer.start());
    QCOMPARE(log.count(QStringLiteral("\"  IPC socket path too long: %1 bytes where the system allows 107: %2\"")
                           .arg(QFile::encodeName(path).size())
                           .arg(path)),
             1);
}

void tst_RTSPProcessMgr::failedBindRetried()
{
    // Something that is no socket sits where the socket goes: the bind
    // fails until it is gone, said once, not once per retry.
    const QString socketPath = QStringLiteral("%1/ipc/%2").arg(m_appDir->path()).arg(Config::instance().ipcPort);
    QVERIFY(QDir().mkpath(socketPath + QStringLiteral("/in-the-way")));
    QVERIFY(QFile::setPermissions(m_appDir->filePath(QStringLiteral("ipc")),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    LogCapture log;
    m_mgr->setBindRetryInterval(20);
    m_mgr->start();
    QVERIFY(!m_mgr->isHubRunning());
    QVERIFY(m_mgr->isBindRetryPending());
    QTest::qWait(200);
    QCOMPARE(log.count(QStringLiteral("\"  Cannot bind the IPC hub to %1, retrying every 20 ms\"").arg(m_endpoint)), 1);
    QVERIFY(QDir(socketPath).removeRecursively());
    QVERIFY(waitUntil([&] { return m_mgr->isHubRunning(); }));
    Peer watchdog(m_endpoint, QStringLiteral("watchdog"));
    QCOMPARE(watchdog.sync(), QStringList());
}

void tst_RTSPProcessMgr::restartOnAnotherChannelMovesTheHub()
{
    // settings.ini names another ipcPort when a reload restarts the manager.
    startManager();
    Peer streamer(m_endpoint, QStringLiteral("8554"));
    QCOMPARE(streamer.sync(), QStringList());
    const int oldPort = Config::instance().ipcPort;
    Config::instance().ipcPort = oldPort + 1;
    const QString moved = QStringLiteral("ipc://%1/ipc/%2").arg(m_appDir->path()).arg(oldPort + 1);
    LogCapture log;
    m_mgr->restart();
    QCOMPARE(m_mgr->endpoint(), moved);
    QVERIFY(m_mgr->isHubRunning());
    QCOMPARE(log.count(QStringLiteral("\"  Master IPC channel: %1\"").arg(moved)), 1);
    // Told before the old hub closed; nothing answers there any more.
    QVERIFY(waitUntil([&] { return streamer.inbox == QStringList{QStringLiteral("kill")}; }));
    QCOMPARE(m_mgr->processes().value(QStringLiteral("8554")).args, (QStringList{moved, QStringLiteral("8554")}));
    Peer watchdog(moved, QStringLiteral("watchdog"));
    QCOMPARE(watchdog.sync(), QStringList());

    // The same channel: the hub stays, the streamers are relaunched later.
    m_mgr->restart();
    QVERIFY(m_mgr->isRestartPending());
    QCOMPARE(log.count(QStringLiteral("\"  Master IPC channel: %1\"").arg(moved)), 1);
}

void tst_RTSPProcessMgr::strangerFlood()
{
    startManager();
    Peer watchdog(m_endpoint, QStringLiteral("watchdog"));
    QCOMPARE(watchdog.sync(), QStringList());

    zmq::socket_t stranger(zmq_Context::instance().context(), zmq::socket_type::dealer);
    stranger.set(zmq::sockopt::routing_id, "intruder");
    stranger.set(zmq::sockopt::sndhwm, 0);
    stranger.connect(m_endpoint.toStdString());
    const int count = 10000;
    for (int i = 0; i < count; ++i) {
        const QByteArray payload = i % 3 ? QByteArray("ping") : QByteArray("reset$Cadmill$") + QByteArray::number(i);
        stranger.send(zmq::const_buffer(payload.constData(), size_t(payload.size())));
    }

    // Every message is handled; the "kill" answers beyond the stranger's
    // queue limit are dropped rather than queued.
    LogCapture log;
    const QString unexpected = QStringLiteral("\"Unexpected slave connected: intruder\"");
    int kills = 0;
    int other = 0;
    QVERIFY(waitUntil(
        [&] {
            zmq::message_t reply;
            while (stranger.recv(reply, zmq::recv_flags::dontwait))
                (reply.to_string() == "kill" ? kills : other)++;
            return log.count(unexpected) == count;
        },
        60000));
    QVERIFY(waitUntil([&] {
        zmq::message_t reply;
        while (stranger.recv(reply, zmq::recv_flags::dontwait))
            (reply.to_string() == "kill" ? kills : other)++;
        return kills > 0;
    }));
    QVERIFY(kills <= count);
    QCOMPARE(other, 0);
    QVERIFY(!m_mgr->slaves().contains(QStringLiteral("intruder")));
    QCOMPARE(m_mgr->versions().size(), 1);
    // The watchdog is answered as before.
    QCOMPARE(watchdog.sync(), QStringList());
}

void tst_RTSPProcessMgr::badInputNeverHurts()
{
    startManager();
    Peer streamer(m_endpoint, QStringLiteral("8554"));
    QCOMPARE(streamer.sync(), QStringList());

    zmq::socket_t raw(zmq_Context::instance().context(), zmq::socket_type::dealer);
    raw.set(zmq::sockopt::routing_id, "8554");  // takes the streamer's identity over
    raw.connect(m_endpoint.toStdString());
    const QByteArray binary("\xff\xfe$\x00\x01reset", 10);
    raw.send(zmq::const_buffer(binary.constData(), size_t(binary.size())), zmq::send_flags::sndmore);
    raw.send(zmq::const_buffer("ping", 4), zmq::send_flags::sndmore);
    raw.send(zmq::const_buffer("", 0));
    raw.send(zmq::const_buffer("ping", 4));
    zmq::pollitem_t item{raw.handle(), 0, ZMQ_POLLIN, 0};
    QVERIFY(waitUntil([&] { return zmq::poll(&item, 1, std::chrono::milliseconds(0)) > 0; }));
    zmq::message_t reply;
    QVERIFY(raw.recv(reply));
    // Only the last message was a ping; the binary one was an unknown command.
    QCOMPARE(reply.to_string(), std::string("pong"));
    QVERIFY(!raw.recv(reply, zmq::recv_flags::dontwait));

    // A peer without an identity gets one made up by the hub (binary, so its
    // "kill" may not be routable back); the manager carries on regardless.
    zmq::socket_t anonymous(zmq_Context::instance().context(), zmq::socket_type::dealer);
    anonymous.connect(m_endpoint.toStdString());
    for (const char *junk : {"", "ping", "reset$a$b", "$$$$"})
        anonymous.send(zmq::const_buffer(junk, strlen(junk)));
    Peer streamer2(m_endpoint, QStringLiteral("8555"));
    QCOMPARE(streamer2.sync(), QStringList());
    QCOMPARE(m_mgr->slaves().size(), 3);
}

void tst_RTSPProcessMgr::logLines()
{
    LogCapture log;
    startManager();
    QCOMPARE(log.count(QStringLiteral("\"  Master IPC channel: %1\"").arg(m_endpoint)), 1);
    QCOMPARE(log.count(QStringLiteral("void RTSPProcessMgr::createProgsList()")), 1);
    QCOMPARE(log.count(QStringLiteral("  Processes:")), 1);
    QCOMPARE(log.count(QStringLiteral("\"    - 8554\"")), 2);  // a process and an expected slave
    QCOMPARE(log.count(QStringLiteral("\"    - watchdog\"")), 1);
    // The hub started before any watchdog: the launches are refused.
    QCOMPARE(log.count(QStringLiteral("  Wathdog hadn't been connected yet!")), 1);

    Peer watchdog(m_endpoint, QStringLiteral("watchdog"));
    QCOMPARE(watchdog.sync(), QStringList());
    QCOMPARE(log.count(QStringLiteral("\"Slave connected: watchdog\"")), 1);
    Peer stranger(m_endpoint, QStringLiteral("7777"));
    QCOMPARE(stranger.sync(0, QStringLiteral("kill")), QStringList());
    QCOMPARE(log.count(QStringLiteral("\"Unexpected slave connected: 7777\"")), 1);

    advance(21);
    m_mgr->handleTimeout();
    QCOMPARE(log.count(QStringLiteral("\"Slave 8554 disconnected, relaunching ...\"")), 1);
    QCOMPARE(log.count(QStringLiteral("\"Requesting watchdog to start slave 8554\"")), 1);
    QCOMPARE(log.count(QStringLiteral("Watchdog disconnected")), 1);

    // A stop does not depend on the watchdog: only on the streamer.
    m_mgr->stopProcess(QStringLiteral("8554"));
    QCOMPARE(log.count(QStringLiteral("void RTSPProcessMgr::stopProcess(QString)")), 1);
    QCOMPARE(log.count(QStringLiteral("\"  Slave 8554 hadn't been connected yet!\"")), 1);
    QCOMPARE(log.count(QStringLiteral("  Watchdog hadn't been connected yet!")), 0);
    QCOMPARE(watchdog.sync(2).size(), 2);  // the two launches; the ping reconnects it
    m_mgr->startProcess(QStringLiteral("8554"));
    QCOMPARE(watchdog.sync(1).size(), 1);
    advance(21);
    m_mgr->handleTimeout();  // the watchdog falls silent again
    m_mgr->startProcess(QStringLiteral("8554"));
    QCOMPARE(log.count(QStringLiteral("void RTSPProcessMgr::startProcess(QString)")), 1);
    QCOMPARE(log.count(QStringLiteral("  Watchdog hadn't been connected yet!")), 1);
    QCOMPARE(watchdog.sync(2).size(), 2);

    Peer streamer(m_endpoint, QStringLiteral("8554"));
    QCOMPARE(streamer.sync(), QStringList());
    m_mgr->stopProcess(QStringLiteral("8554"));
    QCOMPARE(log.count(QStringLiteral("\"Requesting watchdog to stop slave 8554\"")), 1);
    QCOMPARE(log.count(QStringLiteral("\"Slave disconnected: 8554\"")), 1);
}

QTEST_GUILESS_MAIN(tst_RTSPProcessMgr)
#include "tst_rtspprocessmgr.moc"

void tst_RTSPProcessMgr::bindAddressInLaunch_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("option");  // empty: none; "-": no streamer at all
    QTest::addColumn<QString>("logLine");
    QTest::newRow("every address") << "" << "" << "";
    QTest::newRow("IPv4") << "127.0.0.1" << "--bind-address=127.0.0.1" << "";
    QTest::newRow("IPv6, as written by Qt") << " 0:0::1 " << "--bind-address=::1" << "";
    QTest::newRow("not an address") << "lan0" << "-"
                                    << R"("  bindAddress \"lan0\" is not an IP address: no streamer is launched")";
}

// The streamers listen where the HTTP servers do: the address goes with the
// launch, before the endpoint, so that the key stays the last argument.
void tst_RTSPProcessMgr::bindAddressInLaunch()
{
    QFETCH(QString, setting);
    QFETCH(QString, option);
    QFETCH(QString, logLine);
    Config::instance().bindAddress = setting;
    LogCapture log;
    startManager();
    if (option == "-") {
        QVERIFY(m_mgr->processes().isEmpty());
        QCOMPARE(m_mgr->slaves().keys(), QStringList{"watchdog"});
        QCOMPARE(LogCapture::count(logLine), 1);
        return;
    }
    QStringList args{m_endpoint, "8554"};
    if (!option.isEmpty())
        args.prepend(option);
    QCOMPARE(m_mgr->processes().value("8554").args, args);

    Peer watchdog(m_endpoint, QStringLiteral("watchdog"));
    QCOMPARE(watchdog.sync(), QStringList());
    m_mgr->startProcess(QStringLiteral("8554"));
    const QString launch = QStringList{"launch", m_program}.join('$') + '$' + args.join('$');
    QCOMPARE(watchdog.sync(1), QStringList{launch});
}
