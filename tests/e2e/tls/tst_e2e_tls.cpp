#include "TestCa.h"
#include "DvrSimProcess.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <signal.h>
#include <sys/types.h>

using namespace TestSupport;

namespace {

// The id the service registers under and that the central's --client option addresses; the last
// slot appends -wrong to it.
const QString ClientId = QStringLiteral("tls-e2e");

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened gives an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool copyFile(const QString &from, const QString &to)
{
    // QFile::copy does not overwrite an existing file, hence the removal first.
    QFile::remove(to);
    return QFile::copy(from, to);
}

struct Run
{
    // Stays -1 when the process crashed or had to be killed.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Run run(const QString &program, const QStringList &args, int timeoutMs = 60000)
{
    Run result;
    QProcess process;
    process.start(program, args);
    // After the timeout the process is killed and given 5 s more; its exit is then not normal, so
    // exitCode stays -1.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// Whether a TCP connection to the address and port is taken.
bool reachable(const QString &address, quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(address), port);
    // Only a connection completed within 3 s counts; refused or timed-out attempts give false.
    return socket.waitForConnected(3000);
}

} // namespace

// The real service over HTTPS with certificates of a test CA, bound to
// 127.0.0.1: curl and chromium as the clients, the simulated DVR behind it.
class TestE2eTls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void curlGetsPagesStreamAndReadOverHttps();
    void plainHttpGetsNothing();
    void boundToLoopbackOnly();
    void chromiumLoadsPagesOverHttps();
    void wrongSetupKeepsPortsClosed_data();
    void wrongSetupKeepsPortsClosed();

private:
    QString url(quint16 port, const QString &path) const
    {
        return QStringLiteral("https://127.0.0.1:%1%2").arg(port).arg(path);
    }
    // curl trusts only the test CA's certificate; -sS hides progress but keeps error messages.
    Run curl(const QStringList &args) { return run(m_curl, QStringList{"-sS", "--cacert", m_ca->caCertificate()} + args); }

    QTemporaryDir m_caDir;
    // Created in initTestCase once its folder is known to be valid.
    std::unique_ptr<TestCa> m_ca;
    QString m_curl;
    DvrSimProcess m_dvr;
    AppDir m_dir;
    // Held by pointer so cleanupTestCase can tell whether a service was ever started.
    std::unique_ptr<ServiceProcess> m_service;
    quint16 m_videoPort = 0;
    quint16 m_eventPort = 0;
};

void TestE2eTls::initTestCase()
{
    m_curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (m_curl.isEmpty())
        QSKIP("curl is not installed (scripts/setup installs it)");
    QVERIFY(m_caDir.isValid());
    m_ca.reset(new TestCa(m_caDir.path()));
    QVERIFY2(m_ca->issue("site"), qPrintable(m_ca->error()));
    // The expired certificate is issued with -1 and is used only by the expired row.
    QVERIFY2(m_ca->issue("expired", -1), qPrintable(m_ca->error()));
    QVERIFY2(m_ca->issue("other"), qPrintable(m_ca->error()));
    QVERIFY(m_dvr.start({}, false));

    // The files in a folder of the home, named relative to it.
    QVERIFY(m_dir.isValid());
    QVERIFY(QDir(m_dir.path()).mkdir("tls"));
    // The copies sit under the application folder, and settings.ini names them by relative paths.
    QVERIFY(copyFile(m_ca->path("site.pem"), m_dir.filePath("tls/site.pem")));
    QVERIFY(copyFile(m_ca->path("site.key"), m_dir.filePath("tls/site.key")));
    const quint16 pub = freePort(), pull = freePort();
    m_eventPort = freePort();
    m_videoPort = freePort();
    m_dir.writeIni({{"serverAddress", "127.0.0.1"}, {"serverSendPort", pub}, {"serverRecvPort", pull},
                    {"id", ClientId}, {"eventPort", m_eventPort}, {"ipcPort", freePort()},
                    {"bindAddress", "127.0.0.1"}, {"tlsCertificate", "tls/site.pem"}, {"tlsKey", "tls/site.key"}});
    m_service.reset(new ServiceProcess(m_dir));
    QVERIFY(m_service->start());
    // The log quotes the certificate's name with escaped quotes; the validity date after it is not
    // compared.
    QVERIFY(m_service->waitForLog(QStringLiteral("HTTP servers listen on 127.0.0.1, HTTPS with %1 (\\\"127.0.0.1\\\", valid until ")
                                      .arg(m_dir.filePath("tls/site.pem"))));

    // The stream takes its input from the simulated DVR's HTTP port and is served on m_videoPort;
    // the board polls the same DVR.
    const QJsonObject site{
        {"dvrs", QJsonArray{QJsonObject{{"id", 1}, {"name", "Hall"}, {"ip", "127.0.0.1"}, {"user", "admin"},
                                        {"password", "admin"}}}},
        {"streams", QJsonArray{QJsonObject{{"id", 1}, {"name", "Lobby"}, {"dvr_id", 1}, {"in_port", m_dvr.httpPort()},
                                           {"out_port", m_videoPort}, {"channels", QJsonArray{1}}, {"type", 0}}}},
        {"ios", QJsonArray{QJsonObject{{"id", 1}, {"name", "Gate"}, {"dvr_id", 1}, {"port", m_dvr.httpPort()}, {"state", 0},
                                       {"enabled", true}, {"events_enabled", true}}}},
        {"doors", QJsonArray()}};
    QFile file(m_dir.filePath("site.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(site).toJson());
    file.close();
    // With --once the central pushes the site to ClientId and exits; its output is shown on
    // failure.
    const Run central = run(binDir() + "/korva-central",
                            {"--pub-port", QString::number(pub), "--pull-port", QString::number(pull),
                             "--ping-interval", "0.2", "--site", file.fileName(), "--client", ClientId, "--once"});
    QVERIFY2(central.exitCode == 0, central.out + central.err);
    // Both servers start only after the pushed site has arrived.
    QVERIFY(m_service->waitForLog(QStringLiteral("VideoServer started on port %1").arg(m_videoPort)));
    QVERIFY(m_service->waitForLog(QStringLiteral("HttpEvents started on port %1").arg(m_eventPort)));
}

void TestE2eTls::cleanupTestCase()
{
    // Nothing is stopped when initTestCase skipped before starting the service.
    if (m_service)
        QCOMPARE(m_service->terminate(), 0);
}

void TestE2eTls::curlGetsPagesStreamAndReadOverHttps()
{
    // The video index and the events index.
    Run index = curl({url(m_videoPort, "/")});
    QVERIFY2(index.exitCode == 0, index.err.constData());
    QVERIFY2(index.out.contains("List of available DVRs:"), index.out.constData());
    index = curl({url(m_eventPort, "/")});
    QVERIFY2(index.exitCode == 0, index.err.constData());
    QVERIFY2(index.out.contains("/Hall/Gate.html"), index.out.constData());

    // A board's read-out: the first read starts its polling, a later one
    // shows what the simulated DVR's alarm page says.
    QByteArray read;
    // The read-out is polled for up to 20000 ms, since the first read only starts the polling.
    QVERIFY(waitUntil([&] {
        const Run r = curl({url(m_eventPort, "/read?layout=1")});
        read = r.out;
        // Matches the indented JSON in which the inputs object begins with input 1.
        return r.exitCode == 0 && read.contains("\"inp\":{\n    \"1\"");
    }, 20000));

    // The live channel: an endless multipart reply, cut by curl after 3 s,
    // holding JPEG pictures.
    QTemporaryDir out;
    // -D keeps the headers and -o the body in separate files.
    const Run stream = curl({"--max-time", "3", "-D", out.filePath("head"), "-o", out.filePath("body"),
                             url(m_videoPort, "/Hall/Lobby/1")});
    // The exit code must be 28, because the endless stream is only ended by --max-time.
    QCOMPARE(stream.exitCode, 28);  // operation timed out: the stream does not end
    QVERIFY(readFile(out.filePath("head")).startsWith("HTTP/1.1 200 OK\r\n"));
    const QByteArray body = readFile(out.filePath("body"));
    // At least two JPEG parts must have arrived within the 3 s.
    QVERIFY2(body.count("--endofsection\r\nContent-type: image/jpeg\r\n") >= 2, body.left(200).constData());
    // A part's headers must be followed by its picture data.
    QVERIFY(body.contains("\r\n\r\n\xff\xd8"));

    // Checked against the test CA: a client that does not trust it is refused.
    const Run untrusted = run(m_curl, {"-sS", url(m_videoPort, "/")});
    QCOMPARE(untrusted.exitCode, 60);  // peer certificate cannot be authenticated
}

void TestE2eTls::plainHttpGetsNothing()
{
    for (const quint16 port : {m_videoPort, m_eventPort}) {
        const Run plain = run(m_curl, {"-sS", "--max-time", "10", QStringLiteral("http://127.0.0.1:%1/").arg(port)});
        // The plain request must fail and no page may come back.
        QVERIFY2(plain.exitCode != 0, plain.out.constData());
        QVERIFY2(!plain.out.contains("List of"), plain.out.constData());

        // Whatever comes back is no HTTP reply, and the connection ends.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(socket.waitForConnected(3000));
        // There is no Connection: close header, so the server ending the connection shows that the
        // plain request was refused.
        socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QByteArray got;
        QVERIFY(waitUntil([&] {
            got += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        }, 15000));
        // Whatever came back must not look like an HTTP reply.
        QVERIFY2(!got.contains("HTTP/1."), got.constData());
    }
}

void TestE2eTls::boundToLoopbackOnly()
{
    // Linux answers the whole 127/8 on loopback: a server on every address
    // would take 127.0.0.2 too.
    for (const quint16 port : {m_videoPort, m_eventPort}) {
        QVERIFY(reachable("127.0.0.1", port));
        QVERIFY(!reachable("127.0.0.2", port));
    }
}

void TestE2eTls::chromiumLoadsPagesOverHttps()
{
    const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    if (chromium.isEmpty())
        QSKIP("chromium is not installed (scripts/setup installs it)");
    // The browser trusts this one server key, as a site's browsers trust
    // the site's CA: the hash of its public key on the command line.
    const Run spki = run(QStringLiteral("sh"),
                         {"-c", QStringLiteral("openssl x509 -in '%1' -pubkey -noout | openssl pkey -pubin -outform der"
                                               " | openssl dgst -sha256 -binary | base64")
                                    .arg(m_ca->path("site.pem"))});
    QCOMPARE(spki.exitCode, 0);
    const QString hash = QString::fromLatin1(spki.out.trimmed());
    QVERIFY(!hash.isEmpty());

    // Each call gets a fresh profile; the virtual time budget lets the page settle before
    // --dump-dom prints it.
    auto dumpDom = [&](const QString &address, bool trusted) {
        QTemporaryDir profile;
        QStringList args{"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         "--user-data-dir=" + profile.path(), "--virtual-time-budget=3000", "--dump-dom", address};
        if (trusted)
            args.prepend("--ignore-certificate-errors-spki-list=" + hash);
        // Chromium gets 90 s, as its start can be slow.
        return run(chromium, args, 90000);
    };
    const Run video = dumpDom(url(m_videoPort, "/"), true);
    QVERIFY2(video.out.contains("List of available DVRs:"), video.out + video.err.right(2000));
    const Run status = dumpDom(url(m_eventPort, "/status"), true);
    QVERIFY2(status.out.contains("Listening ports"), status.out.left(2000) + status.err.right(2000));
    // Without the trust the browser shows its own error page, not ours.
    const Run refused = dumpDom(url(m_videoPort, "/"), false);
    QVERIFY2(!refused.out.contains("List of available DVRs:"), refused.out.constData());
}

void TestE2eTls::wrongSetupKeepsPortsClosed_data()
{
    QTest::addColumn<QVariantMap>("ini");
    // Each row's values and its log line carry %1 where the CA folder goes.
    QTest::addColumn<QString>("logLine");  // %1: the CA's folder

    QTest::newRow("expired certificate")
        << QVariantMap{{"tlsCertificate", "%1/expired.pem"}, {"tlsKey", "%1/expired.key"}}
        << "tlsCertificate %1/expired.pem: the certificate \\\"127.0.0.1\\\" expired on ";
    QTest::newRow("key of another certificate")
        << QVariantMap{{"tlsCertificate", "%1/site.pem"}, {"tlsKey", "%1/other.key"}}
        << "tlsKey %1/other.key: the key does not match the certificate in %1/site.pem: the video and events ports "
           "stay closed";
    QTest::newRow("certificate missing")
        << QVariantMap{{"tlsCertificate", "%1/gone.pem"}, {"tlsKey", "%1/site.key"}}
        << "tlsCertificate %1/gone.pem: cannot be read (No such file or directory): the video and events ports "
           "stay closed";
    QTest::newRow("only the certificate")
        << QVariantMap{{"tlsCertificate", "%1/site.pem"}}
        << "tlsCertificate is set but tlsKey is empty: HTTPS needs both: the video and events ports stay closed";
    QTest::newRow("not an address")
        << QVariantMap{{"bindAddress", "localhost"}}
        << "bindAddress \\\"localhost\\\" is not an IP address: the video and events ports stay closed";
}

// Each wrong set-up is logged with the file and the reason and leaves the
// port closed; once mended, a reload (SIGHUP) opens it over HTTPS.
void TestE2eTls::wrongSetupKeepsPortsClosed()
{
    QFETCH(QVariantMap, ini);
    QFETCH(QString, logLine);
    const QString folder = m_caDir.path();
    AppDir dir;
    QVERIFY(dir.isValid());
    const quint16 eventPort = freePort();
    QVariantMap values{{"serverAddress", "127.0.0.1"}, {"serverSendPort", freePort()},
                       {"serverRecvPort", freePort()}, {"id", ClientId + "-wrong"},
                       {"eventPort", eventPort}, {"ipcPort", freePort()}};
    // Every %1 in the row's values is replaced by the CA folder before they override the defaults.
    for (auto it = ini.cbegin(); it != ini.cend(); ++it)
        values.insert(it.key(), it.value().toString().replace("%1", folder));
    dir.writeIni(values);
    ServiceProcess service(dir);
    QVERIFY(service.start());
    // The whole log is shown when the expected line does not come.
    QVERIFY2(service.waitForLog(QString(logLine).replace("%1", folder)), qPrintable(dir.log()));
    // Started after both servers were given their (closed) set-up.
    QVERIFY(service.waitForLog("void RTSPProcessMgr::start()"));
    // The events port must refuse connections.
    QVERIFY(!reachable("127.0.0.1", eventPort));
    QCOMPARE(service.countLog("HttpEvents started on port"), 0);

    // Mended: the right pair, on loopback.
    values.insert("bindAddress", "127.0.0.1");
    // Absolute paths this time, pointing straight into the CA folder.
    values.insert("tlsCertificate", m_ca->path("site.pem"));
    values.insert("tlsKey", m_ca->path("site.key"));
    dir.writeIni(values);
    ::kill(pid_t(service.pid()), SIGHUP);
    QVERIFY(service.waitForLog(QStringLiteral("HttpEvents started on port %1").arg(eventPort)));
    // curl now reaches the events port over HTTPS with the test CA.
    const Run index = curl({url(eventPort, "/")});
    QVERIFY2(index.exitCode == 0, index.err.constData());
    QCOMPARE(service.terminate(), 0);
}

QTEST_GUILESS_MAIN(TestE2eTls)
#include "tst_e2e_tls.moc"
