#include "Settings.h"

#include "TestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <csignal>

using namespace TestSupport;

namespace {

// Answers every RTSP request on a loopback port with "200 OK", counting them.
class FakeRtspServer : public QObject
{
public:
    FakeRtspServer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    const QByteArray request = socket->readAll();
                    if (request.startsWith("OPTIONS "))
                        ++options;
                    socket->write("RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE\r\n\r\n");
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    int options = 0;

private:
    QTcpServer m_server;
};

// A child program whose standard output and error are collected as they come.
class Captured
{
public:
    Captured()
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&m_process, &QProcess::readyRead, [this] { m_output += m_process.readAll(); });
    }
    ~Captured()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    bool start(const QString &program, const QStringList &args)
    {
        m_process.start(program, args);
        return m_process.waitForStarted(10000);
    }
    QString output() const { return QString::fromUtf8(m_output); }
    int count(const QString &text) const { return output().count(text); }
    bool waitFor(const QString &text, int times = 1, int timeoutMs = 60000) const
    {
        return waitUntil([&] { return count(text) >= times; }, timeoutMs);
    }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_output;
};

QJsonObject streamJson(int id, const QString &name, int inPort, int outPort, const QList<int> &channels, int type)
{
    QJsonArray list;
    for (int c : channels)
        list.append(c);
    return {{"id", id}, {"name", name}, {"dvr_id", 1}, {"in_port", inPort}, {"out_port", outPort},
            {"channels", list}, {"type", type}};
}

} // namespace

// korva-service supervising korva-watchdog and two Cadmill.exe stand-ins, all
// in a temporary application folder, with a configuration pushed by
// korva-central.
class tst_E2eRtsp : public QObject
{
    Q_OBJECT

private slots:
    void streamersLaunchedFedPingedAndRelaunchedOnPush();
};

void tst_E2eRtsp::streamersLaunchedFedPingedAndRelaunchedOnPush()
{
    AppDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(dir.linkProgram(QStringLiteral("korva-watchdog")));
    QVERIFY(dir.linkProgram(QStringLiteral("Cadmill.exe")));

    FakeRtspServer camera;
    const quint16 closedPort = freePort();  // nothing listens there
    const quint16 ipcPort = freePort();
    const quint16 sendPort = freePort();
    const quint16 recvPort = freePort();
    const QString outA = QString::number(freePort());
    const QString outB = QString::number(freePort());
    const QString id = QStringLiteral("e2e-rtsp-site");
    dir.writeIni({{"serverSendPort", sendPort}, {"serverRecvPort", recvPort}, {"ipcPort", ipcPort},
                  {"eventPort", freePort()}, {"id", id}});

    // The first configuration is in the store before the service starts: a
    // type 1 stream (code 21: profile Balanced) on the camera, a type 7 stream
    // on a port where nothing answers.
    {
        Settings settings(dir.path());
        QVERIFY(settings.insertDVR({1, "Hall", "127.0.0.1", "admin", "s3cret"}));
        QVERIFY(settings.insertStream({1, "Front", 1, camera.port(), outA.toInt(), {1, 2}, 21, 0}));
        QVERIFY(settings.insertStream({2, "Back", 1, closedPort, outB.toInt(), {3}, 7, 0}));
    }

    Captured watchdog;
    QVERIFY(watchdog.start(dir.filePath(QStringLiteral("korva-watchdog")),
                           {QStringLiteral("--port"), QString::number(ipcPort)}));
    ServiceProcess service(dir);
    QVERIFY(service.start());
    QVERIFY(service.waitForLog(QStringLiteral("Slave connected: watchdog"), 20000));
    QVERIFY(watchdog.waitFor(QStringLiteral("Version of Service: v4.9-12-zur6279i"), 1, 20000));

    // The channel is a socket in the service's private folder, named after
    // ipcPort; both ends name the same one.
    const QString endpoint = QStringLiteral("ipc://%1/ipc/%2").arg(dir.path()).arg(ipcPort);
    QCOMPARE(service.countLog(QStringLiteral("\"  Master IPC channel: %1\"").arg(endpoint)), 1);
    QVERIFY(watchdog.waitFor(QStringLiteral("Watching for the service at %1").arg(endpoint)));
    QCOMPARE(QFileInfo(dir.filePath(QStringLiteral("ipc"))).permissions(),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser
                 | QFileDevice::WriteUser | QFileDevice::ExeUser);

    // About 20 s after the process list was built, both streamers are launched.
    const QString streamerA = QStringLiteral("Cadmill.exe[%1]: ").arg(outA);
    const QString streamerB = QStringLiteral("Cadmill.exe[%1]: ").arg(outB);
    const QString frontUrl = QStringLiteral("rtsp://admin:****@127.0.0.1:%1/axis-media/media.amp?streamprofile=Balanced&camera=%2");
    QVERIFY2(watchdog.waitFor(streamerA + QStringLiteral("Source 1: Hall/Front/1 ") + frontUrl.arg(camera.port()).arg(1)),
             qPrintable(watchdog.output()));
    QVERIFY(watchdog.waitFor(streamerA + QStringLiteral("Source 2: Hall/Front/2 ") + frontUrl.arg(camera.port()).arg(2)));
    QVERIFY2(watchdog.waitFor(streamerB + QStringLiteral("Source 1: Hall/Back/3 rtsp://admin:****@127.0.0.1:%1/3/h264major")
                                              .arg(closedPort)),
             qPrintable(watchdog.output()));
    QCOMPARE(service.countLog(QStringLiteral("Requesting watchdog to start slave %1").arg(outA)), 1);
    QCOMPARE(service.countLog(QStringLiteral("Requesting watchdog to start slave %1").arg(outB)), 1);
    // The streamers were handed the endpoint and reached the service through it.
    QVERIFY(watchdog.waitFor(streamerA + QStringLiteral("Connected to %1 as %2").arg(endpoint, outA)));
    QVERIFY(watchdog.waitFor(streamerB + QStringLiteral("Connected to %1 as %2").arg(endpoint, outB)));

    // The sources are checked over RTSP, the camera's reachable, the other not.
    QVERIFY(watchdog.waitFor(streamerA + QStringLiteral("Source Hall/Front/1 reachable: RTSP 200 OK")));
    QVERIFY(watchdog.waitFor(streamerA + QStringLiteral("Source Hall/Front/2 reachable: RTSP 200 OK")));
    QVERIFY(watchdog.waitFor(streamerB + QStringLiteral("Source Hall/Back/3 unreachable: ")));
    QVERIFY(waitUntil([&] { return camera.options >= 2; }));
    QVERIFY(!watchdog.output().contains(QStringLiteral("s3cret")));

    // Both ping and are answered.
    QVERIFY(watchdog.waitFor(streamerA + QStringLiteral("Pong from the service"), 1, 20000));
    QVERIFY(watchdog.waitFor(streamerB + QStringLiteral("Pong from the service"), 1, 20000));
    QVERIFY(service.waitForLog(QStringLiteral("Slave connected: %1").arg(outA)));
    QVERIFY(service.waitForLog(QStringLiteral("Slave connected: %1").arg(outB)));

    // Central pushes a new configuration: other channels on both streams.
    QJsonObject site{
        {"dvrs", QJsonArray{QJsonObject{{"id", 1}, {"name", "Hall"}, {"ip", "127.0.0.1"}, {"user", "admin"},
                                        {"password", "s3cret"}}}},
        {"streams", QJsonArray{streamJson(1, "Front", camera.port(), outA.toInt(), {4}, 21),
                               streamJson(2, "Back", closedPort, outB.toInt(), {5}, 7)}},
        {"ios", QJsonArray()},
        {"doors", QJsonArray()}};
    QFile siteFile(dir.filePath(QStringLiteral("site.json")));
    QVERIFY(siteFile.open(QIODevice::WriteOnly));
    siteFile.write(QJsonDocument(site).toJson());
    siteFile.close();
    Captured central;
    QVERIFY(central.start(QStringLiteral("%1/korva-central").arg(binDir()),
                          {"--pub-port", QString::number(sendPort), "--pull-port", QString::number(recvPort),
                           "--ping-interval", "0.2", "--site", siteFile.fileName(), "--client", id, "--once"}));
    QVERIFY2(central.waitFor(QStringLiteral("pushed the site to %1").arg(id), 1, 30000), qPrintable(central.output()));

    // The running streamers are told to quit, and 5 s later launched again
    // from the new configuration.
    QVERIFY(watchdog.waitFor(streamerA + QStringLiteral("Killed by the service, exiting")));
    QVERIFY(watchdog.waitFor(streamerB + QStringLiteral("Killed by the service, exiting")));
    QVERIFY(watchdog.waitFor(QStringLiteral("Process of %1 ended (exit code 0)").arg(outA)));
    QVERIFY(watchdog.waitFor(QStringLiteral("Process of %1 ended (exit code 0)").arg(outB)));
    QVERIFY2(watchdog.waitFor(streamerA + QStringLiteral("Source 1: Hall/Front/4 ") + frontUrl.arg(camera.port()).arg(4)),
             qPrintable(watchdog.output()));
    QVERIFY(watchdog.waitFor(streamerB + QStringLiteral("Source 1: Hall/Back/5 rtsp://admin:****@127.0.0.1:%1/5/h264major")
                                             .arg(closedPort)));
    QCOMPARE(watchdog.count(QStringLiteral("Launched ")), 4);
    QVERIFY(watchdog.waitFor(streamerA + QStringLiteral("Pong from the service"), 2, 20000));
    QVERIFY(!watchdog.output().contains(QStringLiteral("s3cret")));

    // Stopping the service kills its streamers; the watchdog then ends cleanly.
    QCOMPARE(service.terminate(15000), 0);
    QVERIFY(watchdog.waitFor(streamerA + QStringLiteral("Killed by the service, exiting"), 2));
    QVERIFY(watchdog.waitFor(streamerB + QStringLiteral("Killed by the service, exiting"), 2));
    QVERIFY(watchdog.waitFor(QStringLiteral("Process of %1 ended (exit code 0)").arg(outA), 2));
    ::kill(pid_t(watchdog.process().processId()), SIGTERM);
    QVERIFY(watchdog.process().waitForFinished(10000));
    QCOMPARE(watchdog.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(watchdog.process().exitCode(), 0);
}

QTEST_GUILESS_MAIN(tst_E2eRtsp)
#include "tst_e2e_rtsp.moc"
