/*
 * End-to-end tests that run the real service in a temporary AppDir against a CentralEndpoint bound
 * on loopback, exchanging Packets encoded by PacketCodec. Site wires the two together. It writes
 * settings.ini pointing the service at the endpoint's publish and pull ports and starts the
 * service. It also offers publish, kind-filtered receive, registration by repeated pings, and
 * sync, which uses a new ping number as a barrier. Each test publishes pings, configurations, page
 * requests or garbage, then checks the replies, the Service.txt log, the settings.db the service
 * wrote, and the files on disk. The last two tests run the console program instead.
 */
#include "CentralConsole.h"
#include "CentralEndpoint.h"
#include "TestSupport.h"
#include "PacketCodec.h"
#include "svc.pb.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace TestSupport;

namespace {

// The id written to settings.ini. Hellos and pongs carry it, and a configuration addressed to
// another id is ignored, as the tests check.
const QString ClientId = QStringLiteral("site-e2e");

// The real korva-service in a temporary folder, talking to a Central
// stand-in bound on free loopback ports.
class Site
{
public:
    Site()
    {
        QString error;
        // The bind result is kept in bound, so start, not the constructor, reports a failed bind;
        // error is not examined.
        bound = central.bind(QStringLiteral("127.0.0.1"), 0, 0, &error);
        eventPort = freePort();
        dir.writeIni({{"serverAddress", "127.0.0.1"},
                      {"serverSendPort", central.pubPort()},
                      {"serverRecvPort", central.pullPort()},
                      {"id", ClientId},
                      {"eventPort", eventPort},
                      {"ipcPort", freePort()}});
    }

    // The service counts as up once its log shows the line naming its push address.
    bool start() { return bound && dir.isValid() && service.start() && service.waitForLog("\"  Push: tcp://"); }

    // Waits for the next packet of a kind, skipping the others.
    bool receive(int kind, Packet *packet, int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        QByteArray payload;
        // Each receive gets what is left of the deadline, but at least 1 ms, so an expired
        // deadline still polls once. Packets of other kinds, or ones that fail to decode, are
        // consumed and dropped.
        while (central.receive(&payload, int(qMax<qint64>(1, deadline.remainingTime())))) {
            if (PacketCodec::decode(payload, packet) && PacketCodec::kind(*packet) == kind)
                return true;
        }
        return false;
    }

    // Pings with the current probe until the service registers (the first
    // pings may go out before its subscription is through).
    bool registerService(Packet *hello = nullptr)
    {
        Packet packet;
        QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired()) {
            publish(CentralConsole::pingPacket(probe));
            // Each try waits about 100 ms, so pings go out roughly ten times a second until a
            // hello arrives or 20 seconds pass.
            if (receive(PacketCodec::KindHello, &packet, 100)) {
                if (hello)
                    *hello = packet;
                return true;
            }
        }
        return false;
    }

    // Everything published so far has been handled once the service
    // registers again for a new probe number.
    bool sync()
    {
        // Raising probe makes the next ping a number the service has not seen, and the service
        // answers it with a new hello. Packets published before that ping are taken to have been
        // handled by the time it arrives.
        ++probe;
        publish(CentralConsole::pingPacket(probe));
        Packet hello;
        return receive(PacketCodec::KindHello, &hello);
    }

    bool publish(const Packet &packet) { return central.publish(PacketCodec::encode(packet)); }

    int logCount(const QString &text) const { return service.countLog(text); }

    AppDir dir;
    CentralEndpoint central;
    ServiceProcess service{dir};
    quint16 eventPort = 0;
    qint32 probe = 1000;
    bool bound = false;
};

// The two streams use both channel spellings: strings for type 0 and bare numbers for type 21. The
// pushed-configuration test expects these stored as "1,2" and "0,0". Prefix tags every name, and
// each stream gets a port free at call time.
SystemData smallSite(const QString &prefix, int dvrId = 1)
{
    SystemData data;
    DVR *dvr = data.add_dvrs();
    dvr->set_id(dvrId);
    dvr->set_name((prefix + "Hall").toStdString());
    dvr->set_ip("127.0.0.1");
    Stream *mjpeg = data.add_streams();
    mjpeg->set_id(1);
    mjpeg->set_name((prefix + "Lobby").toStdString());
    mjpeg->set_dvr_id(dvrId);
    mjpeg->set_out_port(freePort());
    mjpeg->set_channels(R"(["1","2"])");
    mjpeg->set_type(0);
    Stream *numbers = data.add_streams();
    numbers->set_id(2);
    numbers->set_name((prefix + "Entrance").toStdString());
    numbers->set_dvr_id(dvrId);
    numbers->set_out_port(freePort());
    numbers->set_channels("[3,4]");  // numbers, not strings
    numbers->set_type(21);
    IO *io = data.add_ios();
    io->set_id(1);
    io->set_name((prefix + "Gate").toStdString());
    io->set_dvr_id(dvrId);
    io->set_enabled(true);
    for (int i = 1; i <= 2; ++i) {
        Door *door = data.add_doors();
        door->set_id(i);
        door->set_name(QStringLiteral("%1Door%2").arg(prefix).arg(i).toStdString());
        door->set_io_id(1);
    }
    return data;
}

// A configuration of `rows` doors (plus one DVR and IO), every name tagged.
SystemData largeSite(const QString &tag, int rows)
{
    SystemData data;
    DVR *dvr = data.add_dvrs();
    dvr->set_id(1);
    dvr->set_name(tag.toStdString());
    IO *io = data.add_ios();
    io->set_id(1);
    io->set_name(tag.toStdString());
    io->set_dvr_id(1);
    for (int i = 1; i <= rows; ++i) {
        Door *door = data.add_doors();
        door->set_id(i);
        door->set_name(QStringLiteral("%1-%2").arg(tag).arg(i).toStdString());
        door->set_io_id(1);
        // In pins cycle 1, 2, …, 7, 0 over the rows.
        door->set_in_pin(i % 8);
    }
    return data;
}

// Reads the stored tables from outside the service.
class Database
{
public:
    explicit Database(const QString &path)
    {
        // Opens a connection under a fixed name, kept apart from the default one. The destructor
        // closes and removes that name, which lets the next Database reuse it.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name());
        db.setDatabaseName(path);
        ok = db.open();
    }
    ~Database()
    {
        QSqlDatabase::database(name(), false).close();
        QSqlDatabase::removeDatabase(name());
    }
    // One text value per row of the first column selected.
    QStringList column(const QString &sql) const
    {
        QStringList values;
        QSqlQuery query(QSqlDatabase::database(name()));
        // A failed query returns a single marker row naming the SQL, so a failing QCOMPARE shows
        // the statement rather than an empty list.
        if (!query.exec(sql))
            return {QStringLiteral("<failed: %1>").arg(sql)};
        while (query.next())
            values << query.value(0).toString();
        return values;
    }
    int count(const QString &table) const { return column(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)).value(0).toInt(); }
    bool ok = false;

private:
    static QString name() { return QStringLiteral("e2e-check"); }
};

qint64 rssKb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The line reads like "VmRSS:    12345 kB". After the six-character tag and trimming, the
        // first word is the size in kB.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Random bytes that do not decode as a Packet.
QByteArray garbage(QRandomGenerator &random)
{
    for (;;) {
        // Draws 1 to 4095 random bytes; a candidate that happens to decode is discarded and
        // another drawn.
        QByteArray bytes(int(random.bounded(1, 4096)), Qt::Uninitialized);
        for (char &c : bytes)
            c = char(random.bounded(256));
        Packet packet;
        if (!PacketCodec::decode(bytes, &packet))
            return bytes;
    }
}

QStringList htmlFilesUnder(const QString &path)
{
    QStringList files;
    QDirIterator it(path, {QStringLiteral("*.html")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(path).relativeFilePath(it.next());
    files.sort();
    return files;
}

} // namespace

class TestE2eCentral : public QObject
{
    Q_OBJECT

private slots:
    void handshake();
    void pingZeroFirstIsAnswered();
    void pushedConfigurationIsStoredAndReloaded();
    void generateIoWritesBothPagesAndRefusesEscapingNames();
    void killDuringALargePushLeavesOneWholeConfiguration();
    void badInputIsDroppedAndPingsStillAnswered();
    void garbageFloodDoesNotGrowMemory();
    void consoleBringsTheExampleSiteUp();
    void consoleRefusesABadSiteAndNamesATakenPort();
};

void TestE2eCentral::handshake()
{
    Site site;
    QVERIFY(site.start());
    Packet hello;
    QVERIFY(site.registerService(&hello));
    QVERIFY(site.service.waitForLog("Registering service to Central"));
    QCOMPARE(hello.client_type(), SERVICE);
    QCOMPARE(PacketCodec::clientId(hello), ClientId);
    QCOMPARE(QString::fromStdString(hello.hello().from_id()), ClientId);
    // The three strings are the local host name, "html", and the event port written to
    // settings.ini.
    QCOMPARE(hello.hello().str_data_size(), 3);
    QCOMPARE(QString::fromStdString(hello.hello().str_data(0)), QHostInfo::localHostName());
    QCOMPARE(hello.hello().str_data(1), std::string("html"));
    QCOMPARE(QString::fromStdString(hello.hello().str_data(2)), QString::number(site.eventPort));

    // The same number: a pong, its number in field 2, the same every time.
    QVERIFY(site.publish(CentralConsole::pingPacket(site.probe)));
    Packet pong;
    QVERIFY(site.receive(PacketCodec::KindPong, &pong));
    QCOMPARE(PacketCodec::clientId(pong), ClientId);
    const std::string body = pong.pong().SerializeAsString();
    QVERIFY(!body.empty());
    // (2 << 3) | 0 is 16, the protobuf key byte for field 2 with wire type 0. The emptiness check
    // above comes first because at(0) needs a byte to read.
    QCOMPARE(int(uchar(body.at(0))), (2 << 3) | 0);  // field 2, varint
    const qint32 number = pong.pong().number();
    QVERIFY(site.publish(CentralConsole::pingPacket(site.probe)));
    QVERIFY(site.receive(PacketCodec::KindPong, &pong));
    QCOMPARE(pong.pong().number(), number);

    // Central acknowledges the registration.
    QVERIFY(site.publish(CentralConsole::helloAck(ClientId)));
    QVERIFY(site.service.waitForLog("\"  Registered id: site-e2e\""));

    // A new probe number: the service registers again.
    const int registrations = site.logCount("Registering service to Central");
    // Compared with the count taken just before, one new probe number must bring exactly one more
    // registration.
    QVERIFY(site.sync());
    QCOMPARE(site.logCount("Registering service to Central"), registrations + 1);
    QCOMPARE(site.service.terminate(), 0);
}

void TestE2eCentral::pingZeroFirstIsAnswered()
{
    Site site;
    QVERIFY(site.start());
    Packet pong;
    QDeadlineTimer deadline(20000);
    bool answered = false;
    while (!answered && !deadline.hasExpired()) {
        // Pings numbered 0 repeat until one is answered. The service replies with a pong but, as
        // the last check shows, never registers for that number.
        site.publish(CentralConsole::pingPacket(0));
        answered = site.receive(PacketCodec::KindPong, &pong, 100);
    }
    QVERIFY(answered);
    QCOMPARE(PacketCodec::clientId(pong), ClientId);
    QCOMPARE(site.logCount("Registering service to Central"), 0);
    QCOMPARE(site.service.terminate(), 0);
}

void TestE2eCentral::pushedConfigurationIsStoredAndReloaded()
{
    Site site;
    QVERIFY(site.start());
    QVERIFY(site.registerService());
    // Before any push, the service has loaded an empty configuration exactly once.
    QCOMPARE(site.logCount("\"  Loaded 0 DVRs\""), 1);

    QVERIFY(site.publish(CentralConsole::dataPacket(ClientId, smallSite(QString()))));
    QVERIFY(site.service.waitForLog("\"  Loaded 1 DVRs\""));
    QVERIFY(site.service.waitForLog("\"  Loaded 2 Doors\""));
    const QStringList lines = site.dir.logLines();
    // The four counts follow each other on consecutive log lines, in the order DVRs, Streams, IOs,
    // Doors.
    const int dvrs = lines.indexOf("\"  Loaded 1 DVRs\"");
    QCOMPARE(lines.value(dvrs + 1), QString("\"  Loaded 2 Streams\""));
    QCOMPARE(lines.value(dvrs + 2), QString("\"  Loaded 1 IOs\""));
    QCOMPARE(lines.value(dvrs + 3), QString("\"  Loaded 2 Doors\""));
    {
        Database db(site.dir.filePath("settings.db"));
        QVERIFY(db.ok);
        QCOMPARE(db.column("SELECT name FROM dvrs"), QStringList{"Hall"});
        // The string channels ["1","2"] are expected as "1,2", and the numeric [3,4] as "0,0".
        QCOMPARE(db.column("SELECT channels FROM streams ORDER BY id"), (QStringList{"1,2", "0,0"}));
        QCOMPARE(db.column("SELECT type FROM streams ORDER BY id"), (QStringList{"0", "21"}));
        QCOMPARE(db.column("SELECT name FROM ioDoors ORDER BY id"), (QStringList{"Door1", "Door2"}));
    }

    // Addressed to another service: nothing stored, nothing reloaded.
    const int loads = site.logCount("void Config::load()");
    // Counting Config::load lines shows whether a push caused a reload; sync makes sure the
    // foreign packet was handled before the count.
    QVERIFY(site.publish(CentralConsole::dataPacket(QStringLiteral("site-other"), smallSite("X"))));
    QVERIFY(site.sync());
    QCOMPARE(site.logCount("void Config::load()"), loads);
    {
        Database db(site.dir.filePath("settings.db"));
        QCOMPARE(db.column("SELECT name FROM dvrs"), QStringList{"Hall"});
    }

    // A second push replaces the first wholly.
    QVERIFY(site.publish(CentralConsole::dataPacket(ClientId, smallSite("New", 5))));
    QVERIFY(site.sync());
    QCOMPARE(site.logCount("void Config::load()"), loads + 1);
    {
        Database db(site.dir.filePath("settings.db"));
        QCOMPARE(db.column("SELECT name || ':' || id FROM dvrs"), QStringList{"NewHall:5"});
        QCOMPARE(db.count("streams"), 2);
    }

    // The stored site is what a restarted service loads.
    QCOMPARE(site.service.terminate(), 0);
    // Removing the log means the following checks see only what the restarted service wrote.
    QVERIFY(QFile::remove(site.dir.filePath("Service.txt")));
    // A new ServiceProcess on the same folder reuses its settings.ini and settings.db.
    ServiceProcess again(site.dir);
    QVERIFY(again.start());
    QVERIFY(again.waitForLog("\"  Push: tcp://"));
    QVERIFY(site.dir.logLines().contains("\"  Loaded 1 DVRs\""));
    QVERIFY(site.dir.logLines().contains("\"  Loaded 2 Doors\""));
    QCOMPARE(again.terminate(), 0);
}

void TestE2eCentral::generateIoWritesBothPagesAndRefusesEscapingNames()
{
    Site site;
    QVERIFY(site.start());
    QVERIFY(site.registerService());
    SystemData data = smallSite(QString());
    // Three IOs are bad targets: id 2, whose name climbs out of the folder; id 3, on a DVR named
    // ".."; and id 9, which does not exist.
    IO *escaping = data.add_ios();
    escaping->set_id(2);
    escaping->set_name("../../escaped");
    escaping->set_dvr_id(1);
    DVR *dotted = data.add_dvrs();
    dotted->set_id(2);
    dotted->set_name("..");
    IO *onDotted = data.add_ios();
    onDotted->set_id(3);
    onDotted->set_name("Yard");
    onDotted->set_dvr_id(2);
    QVERIFY(site.publish(CentralConsole::dataPacket(ClientId, data)));

    // Non-ASCII letters and an entity check that the page is written unchanged as UTF-8.
    const QString page = QStringLiteral("<html><body>Brána %1 &amp; ü</body></html>");
    QVERIFY(site.publish(CentralConsole::generateIoPacket(ClientId, 1, page)));
    QVERIFY(site.publish(CentralConsole::generateIoPacket(ClientId, 2, QStringLiteral("escape"))));
    QVERIFY(site.publish(CentralConsole::generateIoPacket(ClientId, 3, QStringLiteral("escape"))));
    QVERIFY(site.publish(CentralConsole::generateIoPacket(ClientId, 9, QStringLiteral("none"))));
    QVERIFY(site.sync());

    const QString root = site.dir.path();
    // IO 1 yields two files in its DVR's folder, one named by IO id and one by IO name, each
    // holding the page.
    for (const char *name : {"html/Hall/1.html", "html/Hall/Gate.html"}) {
        QFile file(QDir(root).filePath(name));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(name));
        QCOMPARE(QString::fromUtf8(file.readAll()), page);
    }
    QVERIFY(site.dir.logLines().contains(QStringLiteral("\"  Generating: %1/html/Hall/1.html\"").arg(root)));
    QVERIFY(site.dir.logLines().contains("\"GENERATE_IO - invalid name: ../../escaped\""));
    QVERIFY(site.dir.logLines().contains("\"GENERATE_IO - invalid name: ..\""));
    QVERIFY(site.dir.logLines().contains("\"GENERATE_IO - ioId invalid: 9\""));
    // Nothing anywhere else: not in the application folder, not beside it.
    QCOMPARE(htmlFilesUnder(root), (QStringList{"html/Hall/1.html", "html/Hall/Gate.html"}));
    QVERIFY(!QFile::exists(QDir(root).filePath("../escaped.html")));
    QCOMPARE(site.service.terminate(), 0);
}

void TestE2eCentral::killDuringALargePushLeavesOneWholeConfiguration()
{
    // 40000 doors make the second push long enough to be killed mid-transaction, while 50 keep the
    // first one quick.
    const int oldRows = 50;
    const int newRows = 40000;
    bool caught = false;
    // The push is killed while its transaction is open, seen by the
    // database's rollback journal; a fast machine may finish before the
    // test looks, so a few rounds are allowed.
    for (int round = 0; round < 5 && !caught; ++round) {
        Site site;
        QVERIFY(site.start());
        QVERIFY(site.registerService());
        QVERIFY(site.publish(CentralConsole::dataPacket(ClientId, largeSite("old", oldRows))));
        QVERIFY(site.sync());
        QVERIFY(site.dir.logLines().contains(QStringLiteral("\"  Loaded %1 Doors\"").arg(oldRows)));

        // SQLite's rollback journal exists only while a write transaction is open, so its presence
        // shows the push is in progress.
        const QString journal = site.dir.filePath("settings.db-journal");
        QVERIFY(site.publish(CentralConsole::dataPacket(ClientId, largeSite("new", newRows))));
        QDeadlineTimer deadline(10000);
        // Polls every 0.1 ms for up to 10 s without running events; the service is a separate
        // process and needs none.
        while (!QFile::exists(journal) && !deadline.hasExpired())
            QThread::usleep(100);
        // Well into the rows, not at the first statement.
        QThread::msleep(30);
        // Whether the journal still exists just before SIGKILL decides if this round caught an
        // open transaction. SIGKILL leaves no chance to finish, and the next open of the database
        // rolls back from the journal.
        caught = QFile::exists(journal);
        ::kill(pid_t(site.service.pid()), SIGKILL);
        QVERIFY(site.service.process().waitForFinished(5000));

        Database db(site.dir.filePath("settings.db"));
        QVERIFY(db.ok);
        const int doors = db.count("ioDoors");
        // Every table must come from one push. The door count picks "old" or "new", and the DVR,
        // IO and door names must all carry that tag.
        const QString tag = doors == newRows ? QStringLiteral("new") : QStringLiteral("old");
        QVERIFY2(doors == oldRows || doors == newRows, qPrintable(QString::number(doors)));
        QCOMPARE(db.column("SELECT name FROM dvrs"), QStringList{tag});
        QCOMPARE(db.column("SELECT name FROM ios"), QStringList{tag});
        QCOMPARE(db.column(QStringLiteral("SELECT COUNT(*) FROM ioDoors WHERE name LIKE '%1-%'").arg(tag)).value(0).toInt(),
                 doors);
        // integrity_check answers a single row "ok" when the file is sound.
        QCOMPARE(db.column("PRAGMA integrity_check"), QStringList{"ok"});
        qInfo("round %d: journal %s, %d doors stored", round, caught ? "seen" : "not seen", doors);
    }
    // Fails only if no round ever saw the journal before the kill.
    QVERIFY2(caught, "the push always finished before the kill");
}

void TestE2eCentral::badInputIsDroppedAndPingsStillAnswered()
{
    Site site;
    QVERIFY(site.start());
    QVERIFY(site.registerService());
    const QString cannotParse = QStringLiteral("  Can't parse buffer");
    const int before = site.logCount(cannotParse);

    QByteArray big(6 * 1024 * 1024, '\xff');  // under the 8 MiB bound
    QVERIFY(site.central.publish(big));
    Packet wrongType = CentralConsole::dataPacket(ClientId, smallSite("Monitor"));
    wrongType.set_client_type(MONITOR);
    QVERIFY(site.publish(wrongType));
    QByteArray invalidUtf8 = PacketCodec::encode(CentralConsole::dataPacket(ClientId, smallSite("XXXX")));
    // The four-byte name tag in the encoded site is swapped for an invalid UTF-8 sequence of the
    // same length, so only the string content breaks, not the encoding around it.
    invalidUtf8.replace("XXXX", "\xc3\x28\xa0\xa1");
    QVERIFY(site.central.publish(invalidUtf8));
    QVERIFY(site.central.publishFrames({"services"}));                               // one frame: nothing
    QVERIFY(site.central.publishFrames({"services", "bad1", "bad2", "bad3"}));       // three emissions
    QVERIFY(site.central.publishFrames({"monitors", "never seen"}));
    QVERIFY(site.sync());

    // Five parse failures: the 6 MiB block, the packet with broken UTF-8, and the three extra
    // frames. The MONITOR packet, the lone topic frame and the monitors topic add none.
    QCOMPARE(site.logCount(cannotParse), before + 5);
    QCOMPARE(site.logCount("\"  Loaded 1 DVRs\""), 0);  // neither the MONITOR nor the broken site was stored
    QVERIFY(site.publish(CentralConsole::pingPacket(site.probe)));
    Packet pong;
    QVERIFY(site.receive(PacketCodec::KindPong, &pong));
    QCOMPARE(site.service.terminate(), 0);
}

void TestE2eCentral::garbageFloodDoesNotGrowMemory()
{
    Site site;
    QVERIFY(site.start());
    QVERIFY(site.registerService());
    // A fixed seed gives the same packets on every run.
    QRandomGenerator random(20240611);
    const QString cannotParse = QStringLiteral("  Can't parse buffer");

    // A first round brings the allocator to its working size.
    for (int i = 0; i < 500; ++i)
        QVERIFY(site.central.publish(garbage(random)));
    QVERIFY(site.sync());
    // The baseline is taken after a 500-packet warm-up. Later batches of 500 each end with a sync,
    // so the service has consumed them before the next batch.
    const qint64 before = rssKb(site.service.pid());
    QVERIFY(before > 0);
    const int linesBefore = site.logCount(cannotParse);

    const int total = 10000;
    for (int sent = 0; sent < total;) {
        for (int i = 0; i < 500; ++i, ++sent)
            QVERIFY(site.central.publish(garbage(random)));
        QVERIFY(site.sync());  // pings answered all along
    }
    // This reading follows the final sync, so all 10000 packets have been handled; growth of up to
    // 4096 kB is allowed below.
    const qint64 after = rssKb(site.service.pid());
    // Every packet logged (about 1 MB of log: below the 3 MiB restart).
    QCOMPARE(site.logCount(cannotParse), linesBefore + total);
    qInfo("VmRSS before %lld kB, after 10,000 garbage packets %lld kB", before, after);
#if !defined(__SANITIZE_ADDRESS__)
    // (Under AddressSanitizer freed memory sits in quarantine; its leak check speaks instead.)
    QVERIFY2(after - before < 4096, qPrintable(QStringLiteral("VmRSS %1 kB -> %2 kB").arg(before).arg(after)));
#endif

    QVERIFY(site.publish(CentralConsole::pingPacket(site.probe)));
    Packet pong;
    QVERIFY(site.receive(PacketCodec::KindPong, &pong));
    QCOMPARE(site.service.terminate(), 0);
}

void TestE2eCentral::consoleBringsTheExampleSiteUp()
{
    // The example site, on ports nobody else uses in this test run.
    QFile example(QStringLiteral(KORVA_SOURCE_DIR "/examples/site.json"));
    QVERIFY(example.open(QIODevice::ReadOnly));
    QJsonObject root = QJsonDocument::fromJson(example.readAll()).object();
    // The example's stream ports are replaced with free ones before the file is written into the
    // application folder.
    moveStreamsToFreePorts(root);
    AppDir dir;
    QFile siteFile(dir.filePath("site.json"));
    QVERIFY(siteFile.open(QIODevice::WriteOnly));
    siteFile.write(QJsonDocument(root).toJson());
    siteFile.close();

    const quint16 pub = freePort(), pull = freePort();
    // The test picks the publish and pull ports itself and gives the same pair to the console
    // program, which binds them in place of a CentralEndpoint.
    dir.writeIni({{"serverAddress", "127.0.0.1"}, {"serverSendPort", pub}, {"serverRecvPort", pull},
                  {"id", ClientId}, {"eventPort", freePort()}, {"ipcPort", freePort()}});
    ServiceProcess service(dir);
    QVERIFY(service.start());

    QProcess console;
    console.setProcessChannelMode(QProcess::MergedChannels);
    // The console pings every 0.2 s, pushes the site and sends gate.html for IO 1. With --once it
    // must exit on its own within the 30 s wait, and its merged output is searched for the hello
    // and push summary.
    console.start(binDir() + "/korva-central",
                  {"--pub-port", QString::number(pub), "--pull-port", QString::number(pull), "--ping-interval",
                   "0.2", "--site", siteFile.fileName(), "--client", ClientId, "--generate-io",
                   "1=" KORVA_SOURCE_DIR "/examples/gate.html", "--once"});
    QVERIFY(console.waitForFinished(30000));
    const QString output = QString::fromUtf8(console.readAll());
    QVERIFY2(console.exitStatus() == QProcess::NormalExit && console.exitCode() == 0, qPrintable(output));
    QVERIFY2(output.contains("hello from site-e2e: host "), qPrintable(output));
    QVERIFY2(output.contains("pushed the site to site-e2e: 1 DVRs, 2 streams, 1 IOs, 2 doors"), qPrintable(output));

    QVERIFY(service.waitForLog("\"  Loaded 2 Doors\""));
    QVERIFY(service.waitForLog("\"  Generating: " + dir.path() + "/html/Hall/Gate.html\""));
    QVERIFY(waitUntil([&] { return QFile::exists(dir.filePath("html/Hall/Gate.html")); }));
    QCOMPARE(service.terminate(), 0);
}

void TestE2eCentral::consoleRefusesABadSiteAndNamesATakenPort()
{
    QTemporaryDir dir;
    QFile siteFile(dir.filePath("site.json"));
    QVERIFY(siteFile.open(QIODevice::WriteOnly));
    siteFile.write("{\"dvrs\": [{\"id\": 1, \"name\": \"Hall\"}],\n"
                   "\"ios\": [{\"id\": 1, \"name\": \"Gate\",\n"
                   "  \"dvr_id\": 5, \"port\": 80}]}\n");
    siteFile.close();
    const auto run = [](const QStringList &args, QString *output) {
        QProcess console;
        console.setProcessChannelMode(QProcess::MergedChannels);
        console.start(binDir() + "/korva-central", args);
        if (!console.waitForFinished(10000))
            return -1;
        *output = QString::fromUtf8(console.readAll());
        return console.exitStatus() == QProcess::NormalExit ? console.exitCode() : -1;
    };
    QString output;
    // A bad site file must end the console with exit code 2 and a single line naming the file,
    // line and field path.
    QCOMPARE(run({"--pub-port", QString::number(freePort()), "--pull-port", QString::number(freePort()), "--site",
                  siteFile.fileName()},
                 &output),
             2);
    QCOMPARE(output, QStringLiteral("korva-central: %1:3: ios[0].dvr_id: no DVR with id 5 in dvrs\n")
                         .arg(siteFile.fileName()));

    // A port another program holds is named.
    QTcpServer squatter;
    // listen with no port holds some free loopback port. Given as the pull port, it must make the
    // console exit with code 1 and the bind error.
    QVERIFY(squatter.listen(QHostAddress::LocalHost));
    QCOMPARE(run({"--pub-port", QString::number(freePort()), "--pull-port", QString::number(squatter.serverPort())},
                 &output),
             1);
    QCOMPARE(output, QStringLiteral("korva-central: can't bind port %1 on 127.0.0.1: Address already in use\n")
                         .arg(squatter.serverPort()));
}

QTEST_GUILESS_MAIN(TestE2eCentral)
#include "tst_e2e_central.moc"
