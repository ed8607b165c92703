/*
 * Exercises CommandManager by feeding it encoded packets in two ways: straight through
 * handleTopicMessage, or over a real CentralEndpoint bound on loopback whose endpoints useLink
 * writes into Config before start. Each test gets a fresh LogCapture from init. It checks the
 * exact log lines, the pingError and configUpdated signal counts, the Metrics counters and the
 * tables kept by Settings. Config and Settings are process-wide and rooted in the one temporary
 * folder set in initTestCase. Tests that change Config fields set them back, and every accepted
 * configuration push replaces the stored tables.
 */
#include "CommandManager.h"
#include "PacketCodec.h"

#include "CentralConsole.h"
#include "CentralEndpoint.h"
#include "LogCapture.h"
#include "CentralMetrics.h"
#include "Config.h"
#include "Metrics.h"
#include "ApplicationDir.h"
#include "Settings.h"
#include "svc.pb.h"

#include <QFile>
#include <QHostInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The id given to the service in initTestCase; data packets, hello acknowledgements and commands
// count only when their client id equals it exactly.
const QString MyId = QStringLiteral("site-1");

// Produces the same wire form the manager gets from the topic, so a test can also corrupt or cut
// the bytes before handing them over.
QByteArray bytes(const Packet &packet)
{
    return PacketCodec::encode(packet);
}

// An empty to leaves client_id empty; pings are handled whatever their client id, as
// pingZeroFirstIsAnsweredAtOnce shows with "someone-else".
Packet ping(qint32 number, const QString &to = QString())
{
    Packet packet = CentralConsole::pingPacket(number);
    packet.set_client_id(to.toStdString());
    return packet;
}

// One DVR, two streams, one IO and one door, linked through DVR 1 and IO 7. Stream 10 lists its
// channels as JSON strings and stream 11 as JSON numbers, so pushedConfigurationIsStored can show
// that only the strings become channels ({2,5} against {0,0}).
SystemData smallSite()
{
    SystemData data;
    DVR *dvr = data.add_dvrs();
    dvr->set_id(1);
    dvr->set_name("Hall");
    dvr->set_ip("127.0.0.1");
    Stream *strings = data.add_streams();
    strings->set_id(10);
    strings->set_name("mjpeg");
    strings->set_dvr_id(1);
    strings->set_channels(R"(["2","5"])");
    strings->set_type(32);
    Stream *numbers = data.add_streams();
    numbers->set_id(11);
    numbers->set_name("rtsp");
    numbers->set_dvr_id(1);
    numbers->set_channels("[2,5]");
    IO *io = data.add_ios();
    io->set_id(7);
    io->set_name("Gate");
    io->set_dvr_id(1);
    io->set_enabled(true);
    Door *door = data.add_doors();
    door->set_id(3);
    door->set_name("Front");
    door->set_io_id(7);
    door->set_nonc(1);
    return data;
}

// Waits for the next packet of the given kind from the service, skipping
// others. Keeps the event loop turning: the service side lives on it.
bool receiveKind(CentralEndpoint &central, int kind, Packet *packet, int timeoutMs = 10000)
{
    // Each pass polls the endpoint for at most 10 ms, so the deadline is checked roughly every 20
    // ms.
    QDeadlineTimer deadline(timeoutMs);
    QByteArray payload;
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // A payload that does not decode, or decodes to another kind, is dropped and polling goes
        // on until the deadline.
        if (central.receive(&payload, 10) && PacketCodec::decode(payload, packet)
            && PacketCodec::kind(*packet) == kind)
            return true;
    } while (!deadline.hasExpired());
    return false;
}

} // namespace

class TestCommandManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void handshakeThroughTheLink();
    void pingZeroFirstIsAnsweredAtOnce();
    void pingsComparedWithTheLastNumber();
    void stopEndsTheWorkerWithoutForce();
    void pushedConfigurationIsStored();
    void failingRowIsLoggedAndSkipped();
    void configurationForAnotherClientIsIgnored();
    void emptyConfigurationEmptiesTheTables();
    void otherClientTypeIsDroppedSilently();
    void undecodablePayloadIsLogged_data();
    void undecodablePayloadIsLogged();
    void costlyPacketIsDroppedBeforeDecoding();
    void serverKeySetting_data();
    void serverKeySetting();
    void helloAcknowledgement();
    void unhandledKindsAreLogged_data();
    void unhandledKindsAreLogged();
    void commandsOtherThanGenerateIoAreOnlyLogged();
    void generateIoWritesBothPages();
    void generateIoRefusals_data();
    void generateIoRefusals();

private:
    void useLink(CentralEndpoint &central);
    void storeSite(CommandManager &cm, const SystemData &site);

    // Holds the Settings store, generated keys and generated pages; it lives for the whole test
    // case, so files written by one test stay for the next.
    QTemporaryDir appDir;
    // Replaced in init for every test, so lines() only holds what that test produced.
    TestSupport::LogCapture *log = nullptr;
};

// ApplicationDir is set before Settings is first created so the store lands in the temporary
// folder. The ioPath and eventPort values come back in the hello's str_data.
void TestCommandManager::initTestCase()
{
    QVERIFY(appDir.isValid());
    ApplicationDir::set(appDir.path());
    Settings::instance();  // created on the temporary folder
    Config &config = Config::instance();
    config.id = MyId;
    config.ioPath = QStringLiteral("html");
    config.eventPort = 8087;
    config.appDir = appDir.path();
}

void TestCommandManager::init()
{
    log = new TestSupport::LogCapture;
}

void TestCommandManager::cleanup()
{
    delete log;
    log = nullptr;
}

// Port 0 lets the system choose free ports. The service subscribes to what central publishes and
// pushes into central's pull socket, so the two endpoints are crossed into Config.
void TestCommandManager::useLink(CentralEndpoint &central)
{
    QString error;
    QVERIFY2(central.bind(QStringLiteral("127.0.0.1"), 0, 0, &error), qPrintable(error));
    Config::instance().subEndpoint = central.pubEndpoint();
    Config::instance().pushEndpoint = central.pullEndpoint();
}

// Exactly one configUpdated means the push was accepted and stored; it fails the calling test
// otherwise.
void TestCommandManager::storeSite(CommandManager &cm, const SystemData &site)
{
    QSignalSpy updated(&cm, &CommandManager::configUpdated);
    cm.handleTopicMessage("services", bytes(CentralConsole::dataPacket(MyId, site)));
    QCOMPARE(updated.count(), 1);
}

// Walks the ping rule over the real link: a number unlike the last one emits pingError, which is
// connected here to registerService and so sends a hello; the same number again gets a pong.
void TestCommandManager::handshakeThroughTheLink()
{
    CentralEndpoint central;
    useLink(central);
    CommandManager cm;
    // What the controller does on a ping error.
    connect(&cm, &CommandManager::pingError, &cm, &CommandManager::registerService);
    QSignalSpy pingErrors(&cm, &CommandManager::pingError);
    cm.start();

    // Ping until the subscription is through and the service has registered.
    Packet hello;
    QVERIFY(QTest::qWaitFor([&] {
        central.publish(bytes(ping(42)));
        return receiveKind(central, PacketCodec::KindHello, &hello, 50);
    }, 10000));
    // Many pings of 42 are published while waiting, yet only the first one that arrives differs
    // from the last number; the later ones are answered with pongs, which receiveKind skips.
    QCOMPARE(pingErrors.count(), 1);
    QCOMPARE(hello.client_type(), SERVICE);
    QCOMPARE(PacketCodec::clientId(hello), MyId);
    QCOMPARE(QString::fromStdString(hello.hello().from_id()), MyId);
    // The three strings are the host name, Config::ioPath and Config::eventPort written as text.
    QCOMPARE(hello.hello().str_data_size(), 3);
    QCOMPARE(QString::fromStdString(hello.hello().str_data(0)), QHostInfo::localHostName());
    QCOMPARE(hello.hello().str_data(1), std::string("html"));
    QCOMPARE(hello.hello().str_data(2), std::string("8087"));

    // The same number again: a pong carrying the instance number.
    central.publish(bytes(ping(42)));
    Packet pong;
    QVERIFY(receiveKind(central, PacketCodec::KindPong, &pong));
    QCOMPARE(pong.client_type(), SERVICE);
    QCOMPARE(PacketCodec::clientId(pong), MyId);
    QCOMPARE(pong.pong().number(), cm.pongNumber());

    // A new number: register again, no pong for that ping.
    central.publish(bytes(ping(43)));
    QVERIFY(receiveKind(central, PacketCodec::KindHello, &hello));
    QTRY_COMPARE(pingErrors.count(), 2);
    cm.stop();
}

// A first ping numbered 0 gets a pong straight away with no pingError, even when it is addressed
// to another client.
void TestCommandManager::pingZeroFirstIsAnsweredAtOnce()
{
    CentralEndpoint central;
    useLink(central);
    CommandManager cm;
    QSignalSpy pingErrors(&cm, &CommandManager::pingError);
    cm.start();
    Packet pong;
    QVERIFY(QTest::qWaitFor([&] {
        central.publish(bytes(ping(0, QStringLiteral("someone-else"))));
        return receiveKind(central, PacketCodec::KindPong, &pong, 50);
    }, 10000));
    QCOMPARE(pong.pong().number(), cm.pongNumber());
    QCOMPARE(pingErrors.count(), 0);
}

// Traces the rule without a link. The first 5 has no last number to match, so it gives error 1 and
// no pong. The second 5 matches and tries a pong, which is dropped and logged. -9 gives error 2,
// and 5 after -9 gives error 3.
void TestCommandManager::pingsComparedWithTheLastNumber()
{
    CommandManager cm;  // no link: a pong is dropped with its log line
    QSignalSpy pingErrors(&cm, &CommandManager::pingError);
    const CentralMetrics &figures = Metrics::instance().central();
    const quint64 pings = figures.pings();
    cm.handleTopicMessage("services", bytes(ping(5)));
    QCOMPARE(pingErrors.count(), 1);
    QCOMPARE(log->count(QStringLiteral("  No PUSH socket, packet dropped")), 0);
    cm.handleTopicMessage("services", bytes(ping(5)));
    QCOMPARE(pingErrors.count(), 1);
    QCOMPARE(log->count(QStringLiteral("  No PUSH socket, packet dropped")), 1);
    cm.handleTopicMessage("services", bytes(ping(-9)));
    QCOMPARE(pingErrors.count(), 2);
    cm.handleTopicMessage("services", bytes(ping(5)));
    QCOMPARE(pingErrors.count(), 3);
    // Every ping counts, the ones that ask for a new registration too.
    QCOMPARE(figures.pings(), pings + 4);
    QVERIFY(figures.lastPingMs() > 0);
}

// Twenty start and stop rounds on one manager; each stop must leave the link not running.
void TestCommandManager::stopEndsTheWorkerWithoutForce()
{
    CentralEndpoint central;
    useLink(central);
    CommandManager cm;
    for (int round = 0; round < 20; ++round) {
        cm.start();
        QVERIFY(cm.isLinkRunning());
        if (round == 0) {
            // Once with the loop surely blocked in its receive.
            Packet pong;
            QVERIFY(QTest::qWaitFor([&] {
                central.publish(bytes(ping(0)));
                return receiveKind(central, PacketCodec::KindPong, &pong, 50);
            }, 10000));
        }
        cm.stop();
        QVERIFY(!cm.isLinkRunning());
    }
    // No such line means stop never had to fall back to terminating the worker in any round.
    QCOMPARE(log->count(QStringLiteral("did not end, terminating it")), 0);
}

// Checks the stored shapes of the smallSite push: the channel parsing of both streams, the enabled
// flag of the IO and the door's nonc value kept as ncno.
void TestCommandManager::pushedConfigurationIsStored()
{
    CommandManager cm;
    storeSite(cm, smallSite());
    Settings &settings = Settings::instance();
    const QList<DVRInfo> dvrs = settings.dvrs();
    QCOMPARE(dvrs.size(), 1);
    QCOMPARE(dvrs.at(0).name, QStringLiteral("Hall"));
    const QList<StreamInfo> streams = settings.streams();
    QCOMPARE(streams.size(), 2);
    QCOMPARE(streams.at(0).channels, (QList<int>{2, 5}));
    QCOMPARE(streams.at(0).type, 2);
    QCOMPARE(streams.at(0).profile, 2);
    QCOMPARE(streams.at(1).channels, (QList<int>{0, 0}));  // JSON numbers are not channel strings
    QCOMPARE(settings.ios().size(), 1);
    QCOMPARE(settings.ios().at(0).enabled, true);
    QCOMPARE(settings.doors().size(), 1);
    QCOMPARE(settings.doors().at(0).ncno, 1);
    // An accepted push with every row inserted logs nothing at all.
    QCOMPARE(log->lines(), QStringList());
}

// The second DVR reuses id 1, so its insert fails. The failure is logged once under
// Settings::insertDVR, and the rows after it (Yard, the streams, the door) are still stored.
void TestCommandManager::failingRowIsLoggedAndSkipped()
{
    CommandManager cm;
    SystemData site = smallSite();
    DVR *twin = site.add_dvrs();
    twin->set_id(1);  // the id is taken: this row fails
    twin->set_name("Twin");
    DVR *next = site.add_dvrs();
    next->set_id(2);
    next->set_name("Yard");
    storeSite(cm, site);
    QCOMPARE(log->count(QStringLiteral("bool Settings::insertDVR(const DVRInfo&)")), 1);
    const QList<DVRInfo> dvrs = Settings::instance().dvrs();
    QCOMPARE(dvrs.size(), 2);
    QCOMPARE(dvrs.at(0).name, QStringLiteral("Hall"));
    QCOMPARE(dvrs.at(1).name, QStringLiteral("Yard"));
    QCOMPARE(Settings::instance().streams().size(), 2);
    QCOMPARE(Settings::instance().doors().size(), 1);
}

// Ids are compared exactly: "site-2" and "site-1 " with a trailing space are both ignored. Neither
// sends a signal, counts as a push or touches the stored tables.
void TestCommandManager::configurationForAnotherClientIsIgnored()
{
    CommandManager cm;
    const quint64 pushes = Metrics::instance().central().pushes();
    storeSite(cm, smallSite());
    QCOMPARE(Metrics::instance().central().pushes(), pushes + 1);
    QSignalSpy updated(&cm, &CommandManager::configUpdated);
    cm.handleTopicMessage("services", bytes(CentralConsole::dataPacket(QStringLiteral("site-2"), SystemData())));
    cm.handleTopicMessage("services", bytes(CentralConsole::dataPacket(QStringLiteral("site-1 "), SystemData())));
    QCOMPARE(updated.count(), 0);
    QCOMPARE(Metrics::instance().central().pushes(), pushes + 1);
    QCOMPARE(Settings::instance().dvrs().size(), 1);
    QCOMPARE(Settings::instance().streams().size(), 2);
    QCOMPARE(Settings::instance().ios().size(), 1);
    QCOMPARE(Settings::instance().doors().size(), 1);
}

// A push with no rows is still a push for this site, so it empties every table the earlier one
// filled.
void TestCommandManager::emptyConfigurationEmptiesTheTables()
{
    CommandManager cm;
    storeSite(cm, smallSite());
    storeSite(cm, SystemData());
    QCOMPARE(Settings::instance().dvrs().size(), 0);
    QCOMPARE(Settings::instance().streams().size(), 0);
    QCOMPARE(Settings::instance().ios().size(), 0);
    QCOMPARE(Settings::instance().doors().size(), 0);
}

// With client_type MONITOR, or the unknown value 9, a ping, a data packet and an empty packet are
// all dropped without a signal or a log line.
void TestCommandManager::otherClientTypeIsDroppedSilently()
{
    CommandManager cm;
    QSignalSpy updated(&cm, &CommandManager::configUpdated);
    QSignalSpy pingErrors(&cm, &CommandManager::pingError);
    for (Packet packet : {ping(77), CentralConsole::dataPacket(MyId, SystemData()), Packet()}) {
        packet.set_client_type(MONITOR);
        cm.handleTopicMessage("services", bytes(packet));
    }
    Packet unknownType = ping(78);
    unknownType.set_client_type(ClientType(9));
    cm.handleTopicMessage("services", bytes(unknownType));
    QCOMPARE(updated.count(), 0);
    QCOMPARE(pingErrors.count(), 0);
    QCOMPARE(log->lines(), QStringList());
}

// Three payloads that fail to decode. The second overwrites the six id bytes with six others, so
// the framing stays intact and only the invalid UTF-8 in client_id can stop decoding.
void TestCommandManager::undecodablePayloadIsLogged_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("garbage") << QByteArray("\xff\xfe\xfd garbage");
    QByteArray utf8 = bytes(CentralConsole::dataPacket(QStringLiteral("XXXXXX"), SystemData()));
    utf8.replace("XXXXXX", "\xc3\x28\xff\xfe\xc0\x80");
    QTest::newRow("invalid UTF-8 in client_id") << utf8;
    const QByteArray data = bytes(CentralConsole::dataPacket(MyId, smallSite()));
    QTest::newRow("truncated configuration") << data.left(data.size() / 2);
}

void TestCommandManager::undecodablePayloadIsLogged()
{
    QFETCH(QByteArray, payload);
    CommandManager cm;
    QSignalSpy updated(&cm, &CommandManager::configUpdated);
    // Each failure logs the handler's signature followed by "Can't parse buffer" and stores
    // nothing.
    cm.handleTopicMessage("services", payload);
    QCOMPARE(log->lines(), (QStringList{"void CommandManager::handleTopicMessage(QByteArray, QByteArray)",
                                        "  Can't parse buffer"}));
    QCOMPARE(updated.count(), 0);
}

// The size check runs before decoding. About two bytes per empty door on the wire give roughly 600
// KB, and the logged line carries the exact payload size. The site stored first must stay
// untouched.
void TestCommandManager::costlyPacketIsDroppedBeforeDecoding()
{
    CommandManager cm;
    storeSite(cm, smallSite());
    // 300,000 empty doors: 600 KB on the wire, far more once decoded.
    Packet packet = CentralConsole::dataPacket(MyId, SystemData());
    for (int i = 0; i < 300000; ++i)
        packet.mutable_data()->add_doors();
    const QByteArray payload = bytes(packet);
    QSignalSpy updated(&cm, &CommandManager::configUpdated);
    log->clear();
    cm.handleTopicMessage("services", payload);
    QCOMPARE(log->lines(),
             (QStringList{"void CommandManager::handleTopicMessage(QByteArray, QByteArray)",
                          QStringLiteral("\"  Packet of %1 bytes would take too much memory to decode, dropped\"")
                              .arg(payload.size())}));
    QCOMPARE(updated.count(), 0);
    QCOMPARE(Settings::instance().doors().size(), 1);  // the stored site stays
}

// Rows: an empty key runs the link in clear; a 40-character key runs it encrypted and the log
// names the key; 41 characters, or 40 with a character outside Z85, keep the link down. Each line
// is compared as a prefix of the first log line.
void TestCommandManager::serverKeySetting_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<bool>("linkRuns");
    QTest::addColumn<QString>("line");
    QTest::newRow("empty: in clear") << QString() << true
                                     << "Central link not encrypted (serverPublicKey is empty)";
    QTest::newRow("a key: encrypted") << "rq:rM>}U?@Lns47E1%kR.o@n%FcmmsL/@{H8]yf7" << true
                                      << "\"Central link encrypted, server key rq:rM>}U?@Lns47E1%kR.o@n%FcmmsL/@{H8]yf7,";
    QTest::newRow("41 characters: down") << "rq:rM>}U?@Lns47E1%kR.o@n%FcmmsL/@{H8]yf7x" << false
                                         << "\"Central link stays down: serverPublicKey is not a key (40 characters "
                                            "of Z85, it has 41)\"";
    QTest::newRow("not Z85: down") << "rq:rM>}U?@Lns47E1%kR.o@n%FcmmsL/@{H8]y\"7" << false
                                   << "\"Central link stays down: serverPublicKey is not a key (40 characters of "
                                      "Z85, it has 40)\"";
}

// The key is set before start. The inner scope destroys the manager before the log is read, and
// the key is cleared before any check can return early, so later tests run in clear.
void TestCommandManager::serverKeySetting()
{
    QFETCH(QString, setting);
    QFETCH(bool, linkRuns);
    QFETCH(QString, line);
    CentralEndpoint central;
    useLink(central);
    Config::instance().serverPublicKey = setting;
    {
        CommandManager cm;
        cm.start();
        QCOMPARE(cm.isLinkRunning(), linkRuns);
        cm.stop();
    }
    Config::instance().serverPublicKey.clear();
    QVERIFY2(log->lines().value(0).startsWith(line), qPrintable(log->lines().join('\n')));
    if (!setting.isEmpty() && linkRuns)  // the service's own pair, made for the link
        QVERIFY(QFile::exists(appDir.filePath("keys/service.key")));
}

// An acknowledgement for another id is ignored without a log line; only one for MyId logs the
// registered id.
void TestCommandManager::helloAcknowledgement()
{
    CommandManager cm;
    cm.handleTopicMessage("services", bytes(CentralConsole::helloAck(QStringLiteral("site-2"))));
    QCOMPARE(log->lines(), QStringList());
    cm.handleTopicMessage("services", bytes(CentralConsole::helloAck(MyId)));
    QCOMPARE(log->lines(), QStringList{"\"  Registered id: site-1\""});
}

// Kind numbers as PacketCodec reports them; the test body sets the field that yields each one: 4
// login, 16 pong, 7 create, 0 none.
void TestCommandManager::unhandledKindsAreLogged_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("to");
    QTest::newRow("nothing set") << 0 << MyId;
    QTest::newRow("login") << 4 << MyId;
    QTest::newRow("pong") << 16 << MyId;
    QTest::newRow("create, for another") << 7 << QStringLiteral("site-2");
}

// Each unhandled kind logs exactly one "unhandled type" line with its number, even when the packet
// is addressed to another client.
void TestCommandManager::unhandledKindsAreLogged()
{
    QFETCH(int, kind);
    QFETCH(QString, to);
    Packet packet;
    packet.set_client_id(to.toStdString());
    if (kind == 4)
        packet.mutable_login()->set_username("u");
    else if (kind == 16)
        packet.mutable_pong()->set_number(1);
    else if (kind == 7)
        packet.mutable_create()->set_is_edit(true);
    CommandManager cm;
    cm.handleTopicMessage("services", bytes(packet));
    QCOMPARE(log->lines(), QStringList{QStringLiteral("\"  unhandled type: %1\"").arg(kind)});
}

// LOGIN_REQUEST, REQUEST_DATA and UPDATE_CONFIG only log their type number, even with the same
// arguments a GENERATE_IO would use; no page folder is made.
void TestCommandManager::commandsOtherThanGenerateIoAreOnlyLogged()
{
    CommandManager cm;
    QSignalSpy updated(&cm, &CommandManager::configUpdated);
    for (CommandType type : {LOGIN_REQUEST, REQUEST_DATA, UPDATE_CONFIG}) {
        Packet packet;
        packet.set_client_id(MyId.toStdString());
        packet.mutable_command()->set_type(type);
        packet.mutable_command()->add_str_rs("7");
        packet.mutable_command()->add_str_rs("page");
        cm.handleTopicMessage("services", bytes(packet));
    }
    QCOMPARE(log->lines(), (QStringList{"\"kCommand, type: 0\"", "\"kCommand, type: 1\"", "\"kCommand, type: 2\""}));
    QCOMPARE(updated.count(), 0);
    QVERIFY(!QFile::exists(appDir.filePath(QStringLiteral("html"))));
}

// The DVR and IO are placed straight into Config's maps, which the command reads, without going
// through Settings.
void TestCommandManager::generateIoWritesBothPages()
{
    Config &config = Config::instance();
    config.dvrs.clear();
    config.ios.clear();
    DVRInfo hall;
    hall.id = 1;
    hall.name = QStringLiteral("Hall");
    config.dvrs.insert(1, hall);
    IOInfo gate;
    gate.id = 7;
    gate.name = QStringLiteral("Gate");
    gate.dvrId = 1;
    config.ios.insert(7, gate);

    CommandManager cm;
    const QString page = QStringLiteral("<html><body>Brána %1</body></html>");
    // A command for another client is ignored without writing or logging anything.
    cm.handleTopicMessage("services",
                          bytes(CentralConsole::generateIoPacket(QStringLiteral("site-2"), 7, QStringLiteral("x"))));
    QVERIFY(!QFile::exists(appDir.filePath(QStringLiteral("html"))));
    QCOMPARE(log->lines(), QStringList());

    // For MyId, the page is written twice under ioPath and the DVR name: once as the IO id and
    // once as the IO name. Both are read back as UTF-8, and the non-ASCII text must survive.
    cm.handleTopicMessage("services", bytes(CentralConsole::generateIoPacket(MyId, 7, page)));
    const QString byId = appDir.filePath(QStringLiteral("html/Hall/7.html"));
    const QString byName = appDir.filePath(QStringLiteral("html/Hall/Gate.html"));
    QCOMPARE(log->lines(), (QStringList{"\"kCommand, type: 3\"", QStringLiteral("\"  Generating: %1\"").arg(byId),
                                        QStringLiteral("\"  Generating: %1\"").arg(byName)}));
    for (const QString &path : {byId, byName}) {
        QFile file(path);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
        QCOMPARE(QString::fromUtf8(file.readAll()), page);
    }
}

// Refusals: fewer than two arguments, an IO id absent from Config, and DVR or IO names that climb
// out of the folder or are exactly "..". Each refusal is logged after the command's type line.
void TestCommandManager::generateIoRefusals_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("dvrName");
    QTest::addColumn<QString>("ioName");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("one argument") << QStringList{"8"} << "Yard" << "Door"
                                  << "\"Incorrect parameter of GENERATE_IO cmd\"";
    QTest::newRow("absent IO") << QStringList{"9", "p"} << "Yard" << "Door" << "\"GENERATE_IO - ioId invalid: 9\"";
    QTest::newRow("climbing DVR name") << QStringList{"8", "p"} << "../.." << "Door"
                                       << "\"GENERATE_IO - invalid name: ../..\"";
    QTest::newRow("climbing IO name") << QStringList{"8", "p"} << "Yard" << "../../escaped"
                                      << "\"GENERATE_IO - invalid name: ../../escaped\"";
    QTest::newRow("IO name ..") << QStringList{"8", "p"} << "Yard" << ".."
                                << "\"GENERATE_IO - invalid name: ..\"";
}

// Config keeps DVR 4 and IO 8 between rows; each row overwrites their names.
void TestCommandManager::generateIoRefusals()
{
    QFETCH(QStringList, args);
    QFETCH(QString, dvrName);
    QFETCH(QString, ioName);
    QFETCH(QString, refusal);
    // The page folder sits two levels down so a climbing name would land
    // inside the temporary folder, where the test can look for it.
    Config &config = Config::instance();
    const QString base = appDir.filePath(QStringLiteral("refusals/a/b"));
    config.appDir = base;
    DVRInfo dvr;
    dvr.id = 4;
    dvr.name = dvrName;
    config.dvrs.insert(4, dvr);
    IOInfo io;
    io.id = 8;
    io.name = ioName;
    io.dvrId = 4;
    config.ios.insert(8, io);

    CommandManager cm;
    Packet packet;
    packet.set_client_id(MyId.toStdString());
    packet.mutable_command()->set_type(GENERATE_IO);
    for (const QString &arg : args)
        packet.mutable_command()->add_str_rs(arg.toStdString());
    cm.handleTopicMessage("services", bytes(packet));
    // appDir is restored before the checks, since a failing QCOMPARE returns at once and would
    // leave the changed folder for later tests.
    config.appDir = appDir.path();
    QCOMPARE(log->lines(), (QStringList{"\"kCommand, type: 3\"", refusal}));
    // No "refusals" folder at all means nothing was written, not even inside the temporary folder.
    QVERIFY(!QFile::exists(appDir.filePath(QStringLiteral("refusals"))));
}

QTEST_GUILESS_MAIN(TestCommandManager)
#include "tst_commandmanager.moc"
