// The encrypted Central link end to end: the real korva-service against the
// real korva-central (and a pyzmq stand-in where Central has to misbehave),
// with a recording TCP proxy in between where the wire matters.

#include "CentralConsole.h"
#include "CurveKeyFile.h"
#include "PacketCodec.h"
#include "TestSupport.h"
#include "svc.pb.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

const QString ClientId = QStringLiteral("site-curve");
const QByteArray Password = QByteArrayLiteral("S3cretPw77");
const QString Python = QStringLiteral("/usr/bin/python3");

// Forwards every connection made to its port to a target port on
// 127.0.0.1, keeping a copy of every byte in both directions. Lives in a
// thread of its own, so it forwards while the test blocks.
class Forwarder : public QObject
{
    Q_OBJECT
public:
    // m_target is the local port that each accepted client is bridged to.
    explicit Forwarder(quint16 target) : m_target(target) {}

    // Written once by listen() before RecordingProxy's constructor returns; the other two fields
    // change only on the forwarder's thread. connections counts accepted clients, including those
    // whose outgoing leg never connects.
    quint16 port = 0;
    QByteArray recorded;
    int connections = 0;

public slots:
    // Runs on the forwarder's thread, through RecordingProxy's blocking call. Listening on port 0
    // lets the system pick a free port, which serverPort() then reports.
    void listen()
    {
        auto *server = new QTcpServer(this);
        server->listen(QHostAddress::LocalHost, 0);
        port = server->serverPort();
        connect(server, &QTcpServer::newConnection, this, [this, server] {
            // A single newConnection signal can stand for several queued clients, so the loop
            // drains them all. Both sockets are parented to the forwarder and die with it.
            while (QTcpSocket *in = server->nextPendingConnection()) {
                ++connections;
                in->setParent(this);
                auto *out = new QTcpSocket(this);
                // Nothing is read from the client before the server is
                // reached, so no bytes are held back and sent together:
                // the two ends see the timing of a plain path.
                connect(out, &QTcpSocket::connected, this, [this, in, out] {
                    // The two directions are wired only once the outgoing leg is up. Bytes the
                    // client sent before then wait in in's buffer, and readyRead would not fire
                    // for them until more data arrived, so the signal is raised by hand.
                    pipe(in, out);
                    pipe(out, in);
                    if (in->bytesAvailable())
                        emit in->readyRead();
                });
                // The connection is made asynchronously. If the target refuses it, connected never
                // fires and the client's bytes are never forwarded or recorded.
                out->connectToHost(QHostAddress::LocalHost, m_target);
            }
        });
    }

private:
    // Wires one direction. Both directions append to the same recorded buffer in the order the
    // bytes arrive. The QPointer guards against the other side having already been deleted by its
    // own disconnected handler.
    void pipe(QTcpSocket *from, QTcpSocket *to)
    {
        QPointer<QTcpSocket> target(to);
        connect(from, &QTcpSocket::readyRead, this, [this, from, target] {
            const QByteArray bytes = from->readAll();
            recorded += bytes;
            if (target)
                target->write(bytes);
        });
        // Closing one side closes the other. The other side's own handler then deletes it, so each
        // socket is released exactly once.
        connect(from, &QTcpSocket::disconnected, this, [from, target] {
            if (target)
                target->disconnectFromHost();
            from->deleteLater();
        });
    }

    quint16 m_target;
};

// Owns the Forwarder's thread. The test thread can block in waits while bytes keep flowing through
// the proxy.
class RecordingProxy
{
public:
    explicit RecordingProxy(quint16 target) : m_forwarder(new Forwarder(target))
    {
        // The forwarder must be moved before the thread starts so that all its sockets are created
        // on that thread. The blocking call makes port valid before the constructor returns.
        m_forwarder->moveToThread(&m_thread);
        m_thread.start();
        QMetaObject::invokeMethod(m_forwarder, "listen", Qt::BlockingQueuedConnection);
    }
    ~RecordingProxy()
    {
        // The forwarder is deleted on its own thread, where its sockets live, and only then is the
        // thread stopped and joined.
        QMetaObject::invokeMethod(m_forwarder, [this] { delete m_forwarder; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    quint16 port() const { return m_forwarder->port; }
    // recorded is appended on the forwarder's thread, so it is copied there and the copy is
    // returned.
    QByteArray recorded() const
    {
        QByteArray copy;
        QMetaObject::invokeMethod(m_forwarder, [&] { copy = m_forwarder->recorded; }, Qt::BlockingQueuedConnection);
        return copy;
    }
    int connections() const
    {
        int count = 0;
        QMetaObject::invokeMethod(m_forwarder, [&] { count = m_forwarder->connections; },
                                  Qt::BlockingQueuedConnection);
        return count;
    }

private:
    QThread m_thread;
    Forwarder *m_forwarder;
};

// A korva-central (or the pyzmq stand-in) as a child process whose output
// is kept.
class Program
{
public:
    ~Program() { stop(); }
    bool start(const QString &program, const QStringList &args)
    {
        // Merging the channels lets waitFor match text whether the program prints it on stdout or
        // stderr.
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(program, args);
        return m_process.waitForStarted(10000);
    }
    QString output()
    {
        // readAll consumes what it reads, so the text is kept and each call returns everything
        // seen since start.
        m_output += QString::fromUtf8(m_process.readAll());
        return m_output;
    }
    bool waitFor(const QString &text, int timeoutMs = 15000)
    {
        // Polls output() until the text appears or the timeout (15 s by default) passes.
        return waitUntil([&] { return output().contains(text); }, timeoutMs);
    }
    // Commands go to the program one per line, hence the added newline.
    void write(const QByteArray &line) { m_process.write(line + '\n'); }
    void stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            // The process is killed rather than asked to quit, then given up to 5 s to be reaped.
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    QString m_output;
};

// The real service in a temporary folder, with Central's two ports (and a
// proxy in front of each when asked for).
class Site
{
public:
    // pub and pull are picked by the member initialisers; the two ports the service itself listens
    // on are picked here.
    Site()
    {
        eventPort = freePort();
        ipcPort = freePort();
    }

    // Must come before writeIni, which reads the proxies' ports when they exist.
    void useProxies()
    {
        pubProxy.reset(new RecordingProxy(pub));
        pullProxy.reset(new RecordingProxy(pull));
    }

    void writeIni(const QString &serverKey)
    {
        // The service is given the proxy ports when proxies are in use, so every byte on both of
        // Central's ports passes through a recorder.
        dir.writeIni({{"serverAddress", "127.0.0.1"},
                      {"serverSendPort", pubProxy ? pubProxy->port() : pub},
                      {"serverRecvPort", pullProxy ? pullProxy->port() : pull},
                      {"id", ClientId},
                      {"eventPort", eventPort},
                      {"ipcPort", ipcPort},
                      {"serverPublicKey", serverKey}});
    }

    // korva-service --public-key in this folder.
    QByteArray servicePublicKey(int *exitCode = nullptr, QByteArray *errors = nullptr)
    {
        // Also creates keys/service.key when it is missing, which the tests rely on before they
        // chmod it. When the process does not exit normally, the exit code is reported as -1.
        QProcess process;
        process.start(dir.programPath(), {"--public-key"});
        process.waitForFinished(10000);
        if (exitCode)
            *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        if (errors)
            *errors = process.readAllStandardError();
        return process.readAllStandardOutput().trimmed();
    }

    // korva-central on Central's ports with the given extra arguments; its
    // public key when it runs encrypted.
    bool startConsole(Program &console, const QStringList &extra, QByteArray *serverKey = nullptr)
    {
        // A 0.2 s ping interval keeps the wait for pongs short.
        QStringList args = {"--pub-port", QString::number(pub), "--pull-port", QString::number(pull),
                            "--ping-interval", "0.2", "--client", ClientId};
        // Does not return until the console prints "publishing on", so its ports are bound before
        // the service is started.
        if (!console.start(binDir() + "/korva-central", args + extra) || !console.waitFor("publishing on"))
            return false;
        if (serverKey) {
            const QString output = console.output();
            // "serverPublicKey=" is 16 characters long, so the key is the 40 characters that
            // follow it. The key is empty when the console prints no such line, that is, when it
            // runs in clear.
            const int at = output.indexOf("serverPublicKey=");
            *serverKey = at < 0 ? QByteArray() : output.mid(at + 16, 40).toLatin1();
        }
        return true;
    }

    // Overwrites any earlier file of that name and returns its full path inside the site folder.
    QString writeFile(const QString &name, const QByteArray &bytes)
    {
        QFile file(dir.filePath(name));
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(bytes);
        return file.fileName();
    }

    // A site with one DVR (its password on the wire) and one IO board.
    QString siteFile()
    {
        // Password is put into the DVR record so the tests can look for it in the wire bytes and
        // in settings.db.
        return writeFile("site.json",
                         R"({"dvrs": [{"id": 1, "name": "Hall", "ip": "127.0.0.1", "user": "admin",
                                       "password": ")" + Password + R"("}],
                             "streams": [],
                             "ios": [{"id": 1, "name": "Gate", "dvr_id": 1, "port": 8000, "enabled": true}],
                             "doors": []})");
    }

    int logCount(const QString &text) const { return service.countLog(text); }

    // dir is declared before service because service is built from it, and members are initialised
    // in declaration order.
    AppDir dir;
    ServiceProcess service{dir};
    quint16 pub = freePort();
    quint16 pull = freePort();
    quint16 eventPort = 0;
    quint16 ipcPort = 0;
    QScopedPointer<RecordingProxy> pubProxy;
    QScopedPointer<RecordingProxy> pullProxy;
};

// A named connection keeps the default one untouched. The inner scope destroys db and query before
// removeDatabase, which needs no handle still in use. Only the first row is read; the result is
// empty when the open or the query fails.
QString storedPassword(const QString &dbPath)
{
    QString value;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("curve-check"));
        db.setDatabaseName(dbPath);
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(QStringLiteral("SELECT pass FROM dvrs")) && query.next())
                value = query.value(0).toString();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("curve-check"));
    return value;
}

// field includes its colon. For example, with "VmRSS:   51234 kB", the text after the field is
// trimmed to "51234 kB" and its first word, 51234, is returned. The result is -1 when the file or
// the field is missing.
qint64 statusKb(qint64 pid, const char *field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Sets the peak resident size (VmHWM) back to the current one.
bool resetPeak(qint64 pid)
{
    // Succeeds only when the single byte is written, so the test fails early when the kernel does
    // not accept the reset.
    QFile file(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    return file.open(QIODevice::WriteOnly) && file.write("5") == 1;
}

// The pyzmq stand-in, speaking for Central on the site's ports.
class StandIn
{
public:
    bool start(Site &site, const QByteArray &secretKey)
    {
        QStringList args = {QStringLiteral(KORVA_TEST_DIR "/central_standin.py"), "--pub", QString::number(site.pub),
                            "--pull", QString::number(site.pull)};
        if (!secretKey.isEmpty())
            args << "--secret-key" << QString::fromLatin1(secretKey);
        return program.start(Python, args) && program.waitFor("ready");
    }

    // Hex-encoding keeps a binary packet on one text line. publishFile passes a path instead, for
    // payloads of several MiB.
    void publish(const Packet &packet) { program.write("sendhex " + PacketCodec::encode(packet).toHex()); }
    void publishFile(const QString &path) { program.write("send " + path.toUtf8()); }

    // Waits for a packet of a kind pushed by the service after the `seen`
    // first ones.
    bool receive(int kind, int timeoutMs = 15000)
    {
        // The last element of the split may be a line not yet finished, so it is left for the next
        // poll. m_seen moves past every line it checks, so packets of other kinds received in the
        // meantime are skipped for good.
        return waitUntil([&] {
            const QStringList lines = program.output().split('\n');
            for (; m_seen < lines.size() - 1; ++m_seen) {
                const QString &line = lines.at(m_seen);
                if (!line.startsWith("recv "))
                    continue;
                Packet packet;
                if (PacketCodec::decode(QByteArray::fromHex(line.mid(5).toLatin1()), &packet)
                    && PacketCodec::kind(packet) == kind) {
                    ++m_seen;
                    return true;
                }
            }
            return false;
        }, timeoutMs);
    }

    // Pings with a new probe until the service registers for it: everything
    // published before has been handled by then.
    bool sync(int timeoutMs = 20000)
    {
        // Each call uses a new probe number, and each ping gets 300 ms to be answered before it is
        // sent again.
        ++probe;
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            publish(CentralConsole::pingPacket(probe));
            if (receive(PacketCodec::KindHello, 300))
                return true;
        }
        return false;
    }

    Program program;
    // Raised by sync() before each use.
    qint32 probe = 500;

private:
    // Index of the first output line that receive() has not yet looked at.
    int m_seen = 0;
};

} // namespace

class TestE2eCentralCurve : public QObject
{
    Q_OBJECT

private slots:
    void pushAndCommandOverTheWire_data();
    void pushAndCommandOverTheWire();
    void refusedCentralGetsNothing_data();
    void refusedCentralGetsNothing();
    void linkComesBackOnceTheRightCentralAnswers_data();
    void linkComesBackOnceTheRightCentralAnswers();
    void oversizedMessageIsRefusedAndLinkComesBack();
    void decodingStaysWithinItsMemory_data();
    void decodingStaysWithinItsMemory();
    void publicKeyIsPrintedAndStable();
};

void TestE2eCentralCurve::pushAndCommandOverTheWire_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("in clear: the proxy reads the password") << false;
    QTest::newRow("CURVE: the proxy reads nothing") << true;
}

void TestE2eCentralCurve::pushAndCommandOverTheWire()
{
    // The first row shows that the proxies can read the payload in clear, which gives the second
    // row's "nothing read" its meaning.
    QFETCH(bool, encrypted);
    Site site;
    site.useProxies();
    QStringList args = {"--site", site.siteFile(), "--generate-io",
                        "1=" + site.writeFile("gate.html", "<html>Gate page</html>")};
    QByteArray serverKey;
    if (encrypted) {
        // Reading the key also creates the service's key pair, so it can be put on Central's allow
        // list before the service ever runs.
        const QByteArray serviceKey = site.servicePublicKey();
        QVERIFY(CurveKeyFile::isZ85Key(serviceKey));
        args << "--key" << site.dir.filePath("central.key") << "--allow"
             << site.writeFile("allow.txt", "# this site\n" + serviceKey + "\n");
    }
    Program console;
    QVERIFY(site.startConsole(console, args, &serverKey));
    // The console prints a server key only when it was given --key, so this also checks the
    // encrypted row really runs encrypted.
    QCOMPARE(CurveKeyFile::isZ85Key(serverKey), encrypted);
    site.writeIni(QString::fromLatin1(serverKey));
    QVERIFY(site.service.start());

    QVERIFY2(console.waitFor("pushed the site to site-curve"), qPrintable(console.output()));
    QVERIFY(console.waitFor("sent GENERATE_IO for IO 1"));
    QVERIFY(site.service.waitForLog("\"  Loaded 1 DVRs\""));
    // The page is written under html/<DVR name>/<IO name>.html, so Hall and Gate come from
    // siteFile().
    QVERIFY(waitUntil([&] { return QFile::exists(site.dir.filePath("html/Hall/Gate.html")); }));
    QCOMPARE(storedPassword(site.dir.filePath("settings.db")), QString::fromLatin1(Password));
    QVERIFY(console.waitFor("pong from site-curve"));

    // Both directions on both ports, so any plaintext the link carries would show up here.
    const QByteArray wire = site.pubProxy->recorded() + site.pullProxy->recorded();
    QCOMPARE(wire.contains(Password), !encrypted);
    QCOMPARE(wire.contains("Gate page"), !encrypted);
    QCOMPARE(wire.contains(ClientId.toLatin1()), !encrypted);
    // Each line must appear exactly once: the link came up once and never failed.
    QCOMPARE(site.logCount("Central link not encrypted (serverPublicKey is empty)"), encrypted ? 0 : 1);
    QCOMPARE(site.logCount("\"Central link encrypted, server key " + serverKey + ", service key "),
             encrypted ? 1 : 0);
    QCOMPARE(site.logCount("\"Central link up\""), 1);
    QCOMPARE(site.logCount("Central link failing"), 0);
    QCOMPARE(site.service.terminate(), 0);
}

void TestE2eCentralCurve::refusedCentralGetsNothing_data()
{
    // Each row changes one thing from a working setup and names the single log line it should
    // produce.
    QTest::addColumn<QString>("centralKey");      // "right", "other" or "none" (in clear)
    QTest::addColumn<QString>("allow");           // "", "service" or "other"
    QTest::addColumn<QString>("serviceSetting");  // "right", "other" or a text as it is
    QTest::addColumn<bool>("unsafeServiceKey");
    QTest::addColumn<QString>("line");

    QTest::newRow("wrong server key") << "right" << "" << "other" << false
                                      << "\"Central link failing: server key does not match\"";
    QTest::newRow("plain server") << "none" << "" << "right" << false
                                  << "\"Central link failing: Central is not encrypted (a plain server)\"";
    QTest::newRow("service key not on the allow list")
        << "right" << "other" << "right" << false
        << "\"Central link failing: Central refused this service's key (status 400)\"";
    // One character short of a key: the expected message counts 39 of the 40 characters.
    QTest::newRow("malformed serverPublicKey")
        << "right" << "" << "rq:rM>}U?@Lns47E1%kR.o@n%FcmmsL/@{H8]yf" << false
        << "\"Central link stays down: serverPublicKey is not a key (40 characters of Z85, it has 39)\"";
    QTest::newRow("service key file open to others")
        << "right" << "" << "right" << true
        << "/keys/service.key is open to other users (mode 0644), refused: chmod 600 it\"";
}

void TestE2eCentralCurve::refusedCentralGetsNothing()
{
    QFETCH(QString, centralKey);
    QFETCH(QString, allow);
    QFETCH(QString, serviceSetting);
    QFETCH(bool, unsafeServiceKey);
    QFETCH(QString, line);

    Site site;
    site.useProxies();
    CurveKeyPair other;
    // other is a valid pair that neither side uses. It serves as the wrong server key or as the
    // wrong allowed key.
    QVERIFY(CurveKeyFile::generate(&other));
    const QByteArray serviceKey = site.servicePublicKey();
    QVERIFY(CurveKeyFile::isZ85Key(serviceKey));
    if (unsafeServiceKey)
        QCOMPARE(::chmod(QFile::encodeName(site.dir.filePath("keys/service.key")).constData(), 0644), 0);

    QStringList args = {"--site", site.siteFile()};
    // Any value other than "right" starts the console in clear.
    if (centralKey == "right")
        args << "--key" << site.dir.filePath("central.key");
    if (!allow.isEmpty())
        args << "--allow" << site.writeFile("allow.txt", allow == "service" ? serviceKey : other.publicKey);
    Program console;
    QByteArray serverKey;
    QVERIFY(site.startConsole(console, args, &serverKey));
    // The key the service is given as Central's (made here when the server
    // runs in clear).
    CurveKeyPair rightPair;
    QString error;
    // When the console ran with --key, this loads the pair it uses. Otherwise the pair is made
    // here and no server holds it.
    QVERIFY2(CurveKeyFile::loadOrCreate(site.dir.filePath("central.key"), &rightPair, &error), qPrintable(error));
    const QString setting = serviceSetting == "right"   ? QString::fromLatin1(rightPair.publicKey)
                            : serviceSetting == "other" ? QString::fromLatin1(other.publicKey)
                                                        : serviceSetting;
    site.writeIni(setting);
    QVERIFY(site.service.start());
    QVERIFY2(site.service.waitForLog(line), qPrintable(site.dir.log()));

    // These two rows fail before any socket is opened. The others fail inside the handshake and
    // keep retrying.
    const bool linkStaysDown = line.contains("chmod") || line.contains("stays down");
    if (linkStaysDown) {
        // Nothing is ever connected: the service is through its start.
        QVERIFY(site.service.waitForLog("void RTSPProcessMgr::startAllRtspSlaves()"));
        QCOMPARE(site.pubProxy->connections() + site.pullProxy->connections(), 0);
    } else {
        // The service tries again (1 s, 2 s, ...) and says it once.
        QVERIFY(waitUntil([&] { return site.pubProxy->connections() >= 3; }, 20000));
        if (allow == "other")
            QVERIFY(console.waitFor("refused service key " + serviceKey.left(8) + "... from 127.0.0.1"));
    }
    QCOMPARE(site.logCount(line), 1);
    QVERIFY2(site.logCount("Central link failing") == (linkStaysDown ? 0 : 1), qPrintable(site.dir.log()));
    QCOMPARE(site.logCount("Central link up"), 0);
    // No Central packet got through, so the service never answered a ping.
    QCOMPARE(site.logCount("Registering service to Central"), 0);  // no ping was accepted
    QCOMPARE(site.logCount("\"  Loaded 1 DVRs\""), 0);
    QVERIFY2(!console.output().contains("hello from"), qPrintable(console.output()));
    QVERIFY(!console.output().contains("pong from"));
    // Not a byte of the service's own beyond the handshake.
    const QByteArray wire = site.pubProxy->recorded() + site.pullProxy->recorded();
    QVERIFY(!wire.contains(ClientId.toLatin1()));
    QVERIFY(!wire.contains(Password));
    QCOMPARE(site.service.terminate(), 0);
}

void TestE2eCentralCurve::linkComesBackOnceTheRightCentralAnswers_data()
{
    // The service must recover from both cases, including the one libzmq gives up on.
    QTest::addColumn<bool>("badCentralEncrypted");
    QTest::addColumn<QString>("line");
    // libzmq tries a server with another key again by itself, but gives a
    // plain one (a protocol error) up for good: the service does not.
    QTest::newRow("after a server with another key") << true << "server key does not match";
    QTest::newRow("after a plain server") << false << "Central is not encrypted (a plain server)";
}

void TestE2eCentralCurve::linkComesBackOnceTheRightCentralAnswers()
{
    QFETCH(bool, badCentralEncrypted);
    QFETCH(QString, line);
    Site site;
    QStringList args = {"--site", site.siteFile()};
    Program bad;
    // With --key other.key the bad console holds a different pair from central.key, the one the
    // service is told to expect.
    QVERIFY(site.startConsole(bad, badCentralEncrypted ? args + QStringList{"--key", site.dir.filePath("other.key")}
                                                       : args));
    CurveKeyPair right;
    QString error;
    // Creates central.key before any console has used it, so the good console loads this same
    // pair.
    QVERIFY2(CurveKeyFile::loadOrCreate(site.dir.filePath("central.key"), &right, &error), qPrintable(error));
    site.writeIni(QString::fromLatin1(right.publicKey));
    QVERIFY(site.service.start());
    QVERIFY2(site.service.waitForLog("\"Central link failing: " + line + "\""), qPrintable(site.dir.log()));
    // The bad console is stopped before the good one binds the same ports.
    bad.stop();

    Program good;
    QVERIFY(site.startConsole(good, args + QStringList{"--key", site.dir.filePath("central.key")}));
    // 30 s leaves room for the service's growing retry delay built up while the bad console
    // answered.
    QVERIFY2(good.waitFor("pushed the site to site-curve", 30000), qPrintable(site.dir.log()));
    QVERIFY(site.service.waitForLog("\"  Loaded 1 DVRs\""));
    QCOMPARE(site.logCount("\"Central link up\""), 1);
    QVERIFY(good.waitFor("pong from site-curve"));
    QCOMPARE(site.service.terminate(), 0);
}

void TestE2eCentralCurve::oversizedMessageIsRefusedAndLinkComesBack()
{
    Site site;
    CurveKeyPair central;
    QVERIFY(CurveKeyFile::generate(&central));
    StandIn standIn;
    QVERIFY(standIn.start(site, central.secretKey));
    site.writeIni(QString::fromLatin1(central.publicKey));
    QVERIFY(site.service.start());
    // A first sync proves the link is up before anything oversized is sent.
    QVERIFY(standIn.sync());
    QVERIFY(site.service.waitForLog("\"Central link up\""));

    // 8 MiB and one byte: over the bound.
    standIn.publishFile(site.writeFile("big.bin", QByteArray(8 * 1024 * 1024 + 1, 'x')));
    QVERIFY2(site.service.waitForLog(
                 "\"Central link failing: refused a message from Central (over 8 MiB, or broken)\""),
             qPrintable(site.dir.log()));
    // Opened again a second later; the stand-in is heard again.
    QVERIFY(waitUntil([&] { return site.logCount("\"Central link up\"") == 2; }, 15000));
    QVERIFY(standIn.sync());
    QCOMPARE(site.logCount("Central link failing"), 1);
    QCOMPARE(site.logCount("Can't parse buffer"), 0);  // never decoded
    QCOMPARE(site.service.terminate(), 0);
}

void TestE2eCentralCurve::decodingStaysWithinItsMemory_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("line");  // what the service logs for it
    // keptKb is the allowance in kB for memory that rightly stays in use after the payload is
    // handled.
    QTest::addColumn<int>("keptKb");    // what it keeps after: the configuration it stored

    // 8388608 - 4096 = 8384512 bytes, under the message bound, so each payload is received and
    // reaches decoding.
    const int underBound = 8 * 1024 * 1024 - 4096;
    const QString tooCostly = QStringLiteral("would take too much memory to decode, dropped");
    QTest::newRow("unknown fields (\"x\" bytes), in clear") << false << QByteArray(underBound, 'x') << tooCostly << 0;
    QTest::newRow("unknown fields (\"x\" bytes), CURVE") << true << QByteArray(underBound, 'x') << tooCostly << 0;

    // A pushed site of empty doors: two bytes on the wire each ("doors",
    // length 0), a whole object each once decoded.
    QByteArray doors;
    // (8384512 - 64) / 2 = 4192224 entries, leaving room for the head and the length prefix.
    for (int i = 0; i < (underBound - 64) / 2; ++i)
        doors.append("\x2a\x00", 2);
    Packet head;
    head.set_client_id(ClientId.toStdString());
    QByteArray empty = PacketCodec::encode(head);
    // The tag of a length-delimited field (wire type 2) whose field number is KindData, followed
    // by the hand-built entries.
    empty.append(char((PacketCodec::KindData << 3) | 2));
    // For 8384448 bytes of entries the loop emits 0xC0, 0xDF, 0xFF and then 0x03: 64, 95 and 127
    // with the continuation bit set, and a last group of 3.
    for (quint32 n = quint32(doors.size()); ; n >>= 7) {  // the length, as a varint
        empty.append(char((n & 0x7f) | (n > 0x7f ? 0x80 : 0)));
        if (n <= 0x7f)
            break;
    }
    empty.append(doors);
    {
        Packet check;
        // Shows that the hand-built bytes decode as intended, one door per two bytes, or 4192224
        // doors.
        QVERIFY(PacketCodec::decode(empty, &check) && check.data().doors_size() == doors.size() / 2);
    }
    QTest::newRow("empty records") << false << empty << tooCostly << 0;

    // A record whose text is 4 MiB: decoded, stored and loaded.
    Packet longText = CentralConsole::dataPacket(ClientId, SystemData());
    DVR *dvr = longText.mutable_data()->add_dvrs();
    dvr->set_id(1);
    dvr->set_name("Hall");
    dvr->set_password(std::string(4 * 1024 * 1024, 'p'));
    // (Kept: the text in Config as UTF-16, and SQLite's pages.)
    QTest::newRow("a 4 MiB text in a record") << false << PacketCodec::encode(longText)
                                              << QStringLiteral("\"  Loaded 1 DVRs\"") << 12 * 1024;
}

void TestE2eCentralCurve::decodingStaysWithinItsMemory()
{
    QFETCH(bool, encrypted);
    QFETCH(QByteArray, payload);
    QFETCH(QString, line);
    QFETCH(int, keptKb);
    // Stays under the 8 MiB bound, so the payload is received and only decoding can refuse it.
    QVERIFY(payload.size() < 8 * 1024 * 1024);

    Site site;
    CurveKeyPair central;
    QVERIFY(CurveKeyFile::generate(&central));
    StandIn standIn;
    QVERIFY(standIn.start(site, encrypted ? central.secretKey : QByteArray()));
    site.writeIni(encrypted ? QString::fromLatin1(central.publicKey) : QString());
    QVERIFY(site.service.start());
    // Syncing before and after writing the payload file lets the service settle before the
    // baseline is taken.
    QVERIFY(standIn.sync());
    const QString path = site.writeFile("payload.bin", payload);
    payload.clear();
    QVERIFY(standIn.sync());
    const qint64 pid = site.service.pid();
    const qint64 before = statusKb(pid, "VmRSS:");
    // Resetting VmHWM here makes the peak read later reflect only the handling of this payload.
    QVERIFY(resetPeak(pid));

    standIn.publishFile(path);
    QVERIFY2(site.service.waitForLog(line), qPrintable(site.dir.log()));
    // A sync after the log line shows the service is still reading and answering on the same link.
    QVERIFY(standIn.sync());  // still up, still answering
    const qint64 peak = statusKb(pid, "VmHWM:");
    // Given back: the freed memory returns to the system.
    qint64 after = 0;
    // Gives freed memory up to 5 s to return. The result is not checked here because the same test
    // is asserted below. The allowance is keptKb + 4096 kB: 4096 kB for the dropped rows and 16384
    // kB for the 4 MiB text.
    waitUntil([&] {
        after = statusKb(pid, "VmRSS:");
        return after - before < keptKb + 4 * 1024;
    }, 5000);
    qInfo("VmRSS before %lld kB, peak %lld kB (+%lld kB), after %lld kB", before, peak, peak - before, after);
    QCOMPARE(site.logCount("Central link failing"), 0);
#if !defined(__SANITIZE_ADDRESS__)
    // (Under AddressSanitizer freed memory sits in quarantine.)
    QVERIFY2(peak - before <= 40 * 1024, qPrintable(QStringLiteral("peak +%1 kB").arg(peak - before)));
    QVERIFY2(after - before < keptKb + 4 * 1024, qPrintable(QStringLiteral("after +%1 kB").arg(after - before)));
#endif
    QCOMPARE(site.service.terminate(), 0);
}

void TestE2eCentralCurve::publicKeyIsPrintedAndStable()
{
    Site site;
    int exitCode = -1;
    // The first call creates the pair; the second must print the same key, so the pair is stored
    // and not made anew each time.
    const QByteArray first = site.servicePublicKey(&exitCode);
    QCOMPARE(exitCode, 0);
    QVERIFY2(CurveKeyFile::isZ85Key(first), first.constData());
    QCOMPARE(site.servicePublicKey(&exitCode), first);
    QCOMPARE(exitCode, 0);

    // Nothing else touched: no log, no store, no settings.
    QCOMPARE(QDir(site.dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             (QStringList{"keys", "korva-service"}));
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(site.dir.filePath("keys/service.key")).constData(), &st), 0);
    // Masking with 07777 keeps the permission and special bits, so any extra bit also fails the
    // comparison.
    QCOMPARE(int(st.st_mode & 07777), 0600);
    QCOMPARE(::stat(QFile::encodeName(site.dir.filePath("keys")).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 07777), 0700);

    // The service uses that same pair.
    Program console;
    // Central allows only the printed key, so the hello that follows proves the running service
    // uses that same pair.
    QVERIFY(site.startConsole(console, {"--key", site.dir.filePath("central.key"), "--allow",
                                        site.writeFile("allow.txt", first)}));
    CurveKeyPair central;
    QString error;
    QVERIFY(CurveKeyFile::load(site.dir.filePath("central.key"), &central, &error));
    site.writeIni(QString::fromLatin1(central.publicKey));
    QVERIFY(site.service.start());
    QVERIFY(console.waitFor("hello from site-curve"));
    QCOMPARE(site.service.terminate(), 0);
    // Running the service does not replace the pair.
    QCOMPARE(site.servicePublicKey(), first);

    // A key file others may read is refused, and nothing is printed.
    QCOMPARE(::chmod(QFile::encodeName(site.dir.filePath("keys/service.key")).constData(), 0640), 0);
    QByteArray errors;
    QCOMPARE(site.servicePublicKey(&exitCode, &errors), QByteArray());
    QCOMPARE(exitCode, 1);
    QVERIFY2(errors.contains("is open to other users (mode 0640), refused"), errors.constData());
}

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestE2eCentralCurve)
#include "tst_e2e_central_curve.moc"
