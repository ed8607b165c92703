#include "RtspProbe.h"
#include "RtspUrl.h"
#include "Streamer.h"
#include "IpcEndpoint.h"
#include "IpcFolder.h"
#include "zmqIPC_Master.h"

#include "TestSupport.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using TestSupport::freePort;
using TestSupport::waitUntil;

namespace {

// Every message logged while it lives.
class LogCapture
{
public:
    LogCapture() { s_lines.clear(); m_previous = qInstallMessageHandler(&LogCapture::handler); }
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    static QStringList lines() { return s_lines; }
    static bool has(const QString &line) { return s_lines.contains(line); }

private:
    static void handler(QtMsgType, const QMessageLogContext &, const QString &message) { s_lines.append(message); }
    static QStringList s_lines;
    QtMessageHandler m_previous;
};
QStringList LogCapture::s_lines;

// A TCP server on loopback that answers every connection with a fixed text,
// or stays silent when the text is empty.
class Responder : public QObject
{
public:
    explicit Responder(const QByteArray &answer)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this, answer] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, answer] {
                    requests += socket->readAll();
                    if (!answer.isEmpty())
                        socket->write(answer);
                });
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    QByteArray requests;

private:
    QTcpServer m_server;
};

} // namespace

class tst_Cadmill : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void masked_data();
    void masked();
    void optionsRequest();
    void statusLine_data();
    void statusLine();
    void urlFields_data();
    void urlFields();

    void probe_data();
    void probe();

    void conversationWithTheService();
};

void tst_Cadmill::parse_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("path");

    QTest::newRow("full") << "rtsp://admin:pw@127.0.0.1:8554/axis-media/media.amp?camera=1" << true << "admin" << "pw"
                          << "127.0.0.1" << 8554 << "/axis-media/media.amp?camera=1";
    QTest::newRow("default port") << "rtsp://u:p@127.0.0.1/stream1" << true << "u" << "p" << "127.0.0.1" << 554
                                  << "/stream1";
    QTest::newRow("no credentials") << "rtsp://127.0.0.1:10554" << true << "" << "" << "127.0.0.1" << 10554 << "/";
    QTest::newRow("password with @ : /") << "rtsp://us:p@ss:w/rd@127.0.0.1:554/00" << true << "us" << "p@ss:w/rd"
                                          << "127.0.0.1" << 554 << "/00";
    QTest::newRow("empty credentials") << "rtsp://:@127.0.0.1:554/stream1" << true << "" << "" << "127.0.0.1" << 554
                                       << "/stream1";
    QTest::newRow("query right after host") << "rtsp://127.0.0.1:554?x=1" << true << "" << "" << "127.0.0.1" << 554
                                            << "/?x=1";
    QTest::newRow("ipv6") << "rtsp://a:b@[::1]:8554/x" << true << "a" << "b" << "::1" << 8554 << "/x";
    QTest::newRow("upper-case scheme") << "RTSP://h:1/p" << true << "" << "" << "h" << 1 << "/p";
    QTest::newRow("missing host (DVR unknown)") << "rtsp://:@:554/cam" << false << "" << "" << "" << 554 << "/cam";
    QTest::newRow("port 0") << "rtsp://127.0.0.1:0/x" << false << "" << "" << "127.0.0.1" << 554 << "/x";
    QTest::newRow("port too big") << "rtsp://127.0.0.1:70000/x" << false << "" << "" << "127.0.0.1" << 554 << "/x";
    QTest::newRow("port not a number") << "rtsp://127.0.0.1:ab/x" << false << "" << "" << "127.0.0.1" << 554 << "/x";
    QTest::newRow("http") << "http://127.0.0.1/x" << false << "" << "" << "" << 554 << "";
    QTest::newRow("empty") << "" << false << "" << "" << "" << 554 << "";
}

void tst_Cadmill::parse()
{
    QFETCH(QString, url);
    QFETCH(bool, valid);
    const RtspUrl parsed = RtspUrl::parse(url);
    QCOMPARE(parsed.valid, valid);
    if (!valid)
        return;
    QTEST(parsed.user, "user");
    QTEST(parsed.password, "password");
    QTEST(parsed.host, "host");
    QTEST(int(parsed.port), "port");
    QTEST(parsed.path, "path");
}

void tst_Cadmill::masked_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << "rtsp://admin:s3cret@127.0.0.1:554/1/h264major"
                           << "rtsp://admin:****@127.0.0.1:554/1/h264major";
    QTest::newRow("password with @ and :") << "rtsp://admin:a@b:c@127.0.0.1:554/x"
                                           << "rtsp://admin:****@127.0.0.1:554/x";
    QTest::newRow("empty password") << "rtsp://admin:@127.0.0.1/x" << "rtsp://admin:****@127.0.0.1/x";
    QTest::newRow("no password") << "rtsp://admin@127.0.0.1/x" << "rtsp://admin@127.0.0.1/x";
    QTest::newRow("no credentials") << "rtsp://127.0.0.1:554/x" << "rtsp://127.0.0.1:554/x";
    QTest::newRow("not rtsp") << "http://a:b@127.0.0.1/" << "http://a:b@127.0.0.1/";
}

void tst_Cadmill::masked()
{
    QFETCH(QString, url);
    QFETCH(QString, expected);
    QCOMPARE(RtspUrl::masked(url), expected);
}

void tst_Cadmill::optionsRequest()
{
    const RtspUrl url = RtspUrl::parse(QStringLiteral("rtsp://admin:s3cret@127.0.0.1:8554/cam/realmonitor?channel=1&subtype=0"));
    QCOMPARE(url.optionsRequest(7),
             QByteArray("OPTIONS rtsp://127.0.0.1:8554/cam/realmonitor?channel=1&subtype=0 RTSP/1.0\r\n"
                        "CSeq: 7\r\n"
                        "User-Agent: Cadmill stand-in\r\n"
                        "\r\n"));
    QCOMPARE(RtspUrl::parse(QStringLiteral("rtsp://[::1]:554/x")).withoutCredentials(), QStringLiteral("rtsp://[::1]:554/x"));
}

void tst_Cadmill::statusLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reason");
    QTest::newRow("200") << QByteArray("RTSP/1.0 200 OK\r") << true << 200 << "OK";
    QTest::newRow("401") << QByteArray("RTSP/1.0 401 Unauthorized") << true << 401 << "Unauthorized";
    QTest::newRow("no reason") << QByteArray("RTSP/2.0 454") << true << 454 << "";
    QTest::newRow("http") << QByteArray("HTTP/1.1 200 OK") << false << 0 << "";
    QTest::newRow("short code") << QByteArray("RTSP/1.0 20 OK") << false << 0 << "";
    QTest::newRow("no code") << QByteArray("RTSP/1.0") << false << 0 << "";
    QTest::newRow("binary") << QByteArray("\x00\xff RTSP", 7) << false << 0 << "";
}

void tst_Cadmill::statusLine()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, ok);
    int code = 0;
    QString reason;
    QCOMPARE(RtspUrl::parseStatusLine(line, &code, &reason), ok);
    if (ok) {
        QTEST(code, "code");
        QTEST(reason, "reason");
    }
}

void tst_Cadmill::urlFields_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << "url$rtsp://a:b@127.0.0.1:554/x$Hall/Front/1" << "rtsp://a:b@127.0.0.1:554/x"
                           << "Hall/Front/1";
    QTest::newRow("dollar in password") << "url$rtsp://a:b$c@127.0.0.1:554/x$Hall/Front/1"
                                        << "rtsp://a:b$c@127.0.0.1:554/x" << "Hall/Front/1";
    QTest::newRow("no name") << "url$rtsp://127.0.0.1/x" << "rtsp://127.0.0.1/x" << "";
    QTest::newRow("bare") << "url" << "" << "";
}

void tst_Cadmill::urlFields()
{
    QFETCH(QString, message);
    const Streamer::Source source = Streamer::parseUrlFields(message.split(QLatin1Char('$')));
    QTEST(source.first, "url");
    QTEST(source.second, "name");
}

void tst_Cadmill::probe_data()
{
    QTest::addColumn<QByteArray>("answer");  // empty: the server stays silent
    QTest::addColumn<bool>("listening");
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<QString>("detail");
    QTest::newRow("rtsp 200") << QByteArray("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n") << true << true << "RTSP 200 OK";
    QTest::newRow("rtsp 401") << QByteArray("RTSP/1.0 401 Unauthorized\r\n\r\n") << true << true
                              << "RTSP 401 Unauthorized";
    QTest::newRow("http server") << QByteArray("HTTP/1.1 400 Bad Request\r\n\r\n") << true << false
                                 << "not an RTSP server";
    QTest::newRow("endless line") << QByteArray(10000, 'x') << true << false << "not an RTSP server";
    QTest::newRow("silent") << QByteArray() << true << false << "no answer in time";
    QTest::newRow("closed port") << QByteArray() << false << false << "Connection refused";
}

void tst_Cadmill::probe()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, listening);
    QFETCH(bool, reachable);
    QFETCH(QString, detail);
    Responder server(answer);
    const quint16 port = listening ? server.port() : freePort();
    RtspProbe probe(QStringLiteral("rtsp://admin:pw@127.0.0.1:%1/stream1").arg(port), 300);
    QSignalSpy finished(&probe, &RtspProbe::finished);
    probe.start();
    QVERIFY(finished.wait(5000));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toBool(), reachable);
    QCOMPARE(finished.at(0).at(1).toString(), detail);
    if (listening)
        QVERIFY(server.requests.startsWith(QByteArray("OPTIONS rtsp://127.0.0.1:") + QByteArray::number(port)
                                           + "/stream1 RTSP/1.0\r\n"));
}

void tst_Cadmill::conversationWithTheService()
{
    LogCapture log;
    Responder camera("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
    const quint16 closed = freePort();
    // The channel as the service opens it: a socket in a private folder.
    QTemporaryDir appDir;
    QVERIFY(appDir.isValid());
    QCOMPARE(IpcFolder::make(IpcEndpoint::folder(appDir.path())).status, IpcFolder::Status::Ready);
    const QString endpoint = IpcEndpoint::forFolder(appDir.path(), 11223);
    zmqIPC_Master hub(endpoint);
    QList<QPair<QString, QString>> heard;
    connect(&hub, &zmqIPC_Connection::messageReceived, this,
            [&](const QString &sender, const QString &message) { heard.append({sender, message}); });
    QVERIFY(hub.start());

    Streamer streamer(endpoint, QStringLiteral("8554"));
    streamer.setPingInterval(50);
    streamer.setProbeTimeout(2000);
    QSignalSpy killed(&streamer, &Streamer::killed);
    QVERIFY(streamer.start());

    QVERIFY(waitUntil([&] { return !heard.isEmpty(); }));
    QCOMPARE(heard.first(), (QPair<QString, QString>{"8554", QStringLiteral("reset$Cadmill$%1").arg(CADMILL_VERSION)}));
    QVERIFY(waitUntil([&] { return heard.count({"8554", "ping"}) >= 2; }));

    hub.send(QStringLiteral("8554"), QStringLiteral("url$rtsp://admin:s3cret@127.0.0.1:%1/axis-media/media.amp?camera=1$Hall/Front/1").arg(camera.port()));
    hub.send(QStringLiteral("8554"), QStringLiteral("url$rtsp://admin:s$cret@127.0.0.1:%1/1/h264major$Hall/Back/1").arg(closed));
    hub.send(QStringLiteral("8554"), QStringLiteral("streaming"));
    QVERIFY(waitUntil([&] { return LogCapture::has("Source Hall/Back/1 unreachable: Connection refused")
                                   && LogCapture::has("Source Hall/Front/1 reachable: RTSP 200 OK"); }));
    QVERIFY(LogCapture::has(QStringLiteral("Source 1: Hall/Front/1 rtsp://admin:****@127.0.0.1:%1/axis-media/media.amp?camera=1")
                                .arg(camera.port())));
    QVERIFY(LogCapture::has(QStringLiteral("Source 2: Hall/Back/1 rtsp://admin:****@127.0.0.1:%1/1/h264major").arg(closed)));
    QVERIFY(!LogCapture::lines().join('\n').contains(QLatin1String("s3cret")));
    QVERIFY(!LogCapture::lines().join('\n').contains(QLatin1String("s$cret")));

    hub.send(QStringLiteral("8554"), QStringLiteral("pong"));
    QVERIFY(waitUntil([&] { return LogCapture::has("Pong from the service"); }));
    QCOMPARE(killed.count(), 0);
    hub.send(QStringLiteral("8554"), QStringLiteral("kill"));
    QVERIFY(killed.wait(5000));
}

QTEST_GUILESS_MAIN(tst_Cadmill)
#include "tst_cadmill.moc"
