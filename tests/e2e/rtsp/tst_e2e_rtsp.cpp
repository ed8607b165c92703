#include "Settings.h"

#include "DvrSimProcess.h"
#include "TestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QtTest>

#include <csignal>
#include <memory>

using namespace TestSupport;

namespace {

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

QJsonObject dvrJson(const QString &password)
{
    return {{"id", 1}, {"name", "Hall"}, {"ip", "127.0.0.1"}, {"user", "admin"}, {"password", password}};
}

// The streams of the site: one of every RTSP camera type, all on one output
// port (one streamer). Type codes: 21 is type 1 with profile 1 (Balanced),
// 31 type 2 with profile 1; 4 to 7 are those types with profile 0.
struct StreamRow
{
    int id;
    const char *name;
    QList<int> channels;
    int code;
    int pictureChannel;  // what the camera shows at that path
};
const QList<StreamRow> kStreams{
    {1, "Axis", {2}, 21, 2},   // /axis-media/media.amp?streamprofile=Balanced&camera=2
    {2, "Plain", {1}, 31, 1},  // /01
    {3, "Hik", {3}, 4, 3},     // /chID=3&streamType=main&linkType=tcp
    {4, "Dahua", {4}, 5, 4},   // /cam/realmonitor?channel=4&subtype=1
    {5, "Cam", {1, 2}, 6, 1},  // /stream1 for both channels
    {6, "Nvr", {2}, 7, 2},     // /2/h264major
};

QString mountUrl(int port, const QString &path)
{
    return QStringLiteral("rtsp://127.0.0.1:%1%2").arg(port).arg(path);
}

} // namespace

// korva-service supervising korva-watchdog and the real Cadmill.exe, all in a
// temporary application folder, in front of korva-dvr-sim serving RTSP; ffmpeg
// is the guard's player. One site for the whole run: the cases follow each
// other as a guard's day would.
class tst_E2eRtsp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void everyStreamTypePlays();
    void twentyClientsOneCameraSession();
    void failingCamera_data();
    void failingCamera();
    void newPasswordRelaunchesTheStreamer();

private:
    QList<int> colourOf(DvrSimProcess &sim, int channel) const;
    QString logs() const;

    std::unique_ptr<AppDir> m_dir;
    std::unique_ptr<DvrSimProcess> m_sim;
    std::unique_ptr<Captured> m_watchdog;
    std::unique_ptr<ServiceProcess> m_service;
    quint16 m_sendPort = 0;
    quint16 m_recvPort = 0;
    int m_out = 0;
    QString m_id = QStringLiteral("e2e-rtsp-site");
    QString m_streamer;
};

QList<int> tst_E2eRtsp::colourOf(DvrSimProcess &sim, int channel) const
{
    return RtspClient::edgeColour(RtspClient::jpegPicture(
        QStringLiteral("http://admin:s3cret@127.0.0.1:%1/axis-cgi/jpg/image.cgi?camera=%2")
            .arg(sim.httpPort())
            .arg(channel)));
}

QString tst_E2eRtsp::logs() const
{
    return m_watchdog->output() + m_dir->log();
}

void tst_E2eRtsp::initTestCase()
{
    m_dir = std::make_unique<AppDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(m_dir->linkProgram(QStringLiteral("korva-watchdog")));
    QVERIFY(m_dir->linkProgram(QStringLiteral("Cadmill.exe")));
    m_sim = std::make_unique<DvrSimProcess>();
    QVERIFY(m_sim->start({"--user", "admin", "--password", "s3cret", "--channels", "4", "--name", "Hall"}));

    const quint16 ipcPort = freePort();
    m_sendPort = freePort();
    m_recvPort = freePort();
    m_out = freePort();
    m_dir->writeIni({{"serverSendPort", m_sendPort}, {"serverRecvPort", m_recvPort}, {"ipcPort", ipcPort},
                     {"eventPort", freePort()}, {"id", m_id}, {"bindAddress", "127.0.0.1"}});
    {
        Settings settings(m_dir->path());
        QVERIFY(settings.insertDVR({1, "Hall", "127.0.0.1", "admin", "s3cret"}));
        for (const StreamRow &s : kStreams)
            QVERIFY(settings.insertStream({s.id, s.name, 1, m_sim->rtspPort(), m_out, s.channels, s.code, 0}));
    }

    m_watchdog = std::make_unique<Captured>();
    QVERIFY(m_watchdog->start(m_dir->filePath(QStringLiteral("korva-watchdog")),
                              {QStringLiteral("--port"), QString::number(ipcPort)}));
    m_service = std::make_unique<ServiceProcess>(*m_dir);
    QVERIFY(m_service->start());
    QVERIFY(m_service->waitForLog(QStringLiteral("Slave connected: watchdog"), 20000));
    // The channel is a socket in the service's private folder, named after
    // ipcPort; both ends name the same one.
    const QString endpoint = QStringLiteral("ipc://%1/ipc/%2").arg(m_dir->path()).arg(ipcPort);
    QCOMPARE(m_service->countLog(QStringLiteral("\"  Master IPC channel: %1\"").arg(endpoint)), 1);
    QVERIFY(m_watchdog->waitFor(QStringLiteral("Watching for the service at %1").arg(endpoint)));
    QCOMPARE(QFileInfo(m_dir->filePath(QStringLiteral("ipc"))).permissions(),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser
                 | QFileDevice::WriteUser | QFileDevice::ExeUser);
    m_streamer = QStringLiteral("Cadmill.exe[%1]: ").arg(m_out);
    // The streamer is launched about 20 s after the process list was built.
    QVERIFY2(m_watchdog->waitFor(m_streamer + QStringLiteral("Streaming 7 source(s)"), 1, 60000),
             qPrintable(m_watchdog->output()));
    // On the service's bindAddress only: Linux answers all of 127/8 on
    // loopback, so a streamer on every address would take 127.0.0.2 too.
    QVERIFY(m_watchdog->waitFor(m_streamer + QStringLiteral("Listening for RTSP on port %1 (127.0.0.1)").arg(m_out)));
    {
        QTcpSocket other;
        other.connectToHost(QHostAddress(QStringLiteral("127.0.0.2")), quint16(m_out));
        QVERIFY(!other.waitForConnected(3000));
        QTcpSocket loopback;
        loopback.connectToHost(QHostAddress::LocalHost, quint16(m_out));
        QVERIFY(loopback.waitForConnected(3000));
    }
    // The streamer was handed the endpoint and reached the service through it.
    QVERIFY(m_watchdog->waitFor(m_streamer + QStringLiteral("Connected to %1 as %2").arg(endpoint).arg(m_out)));
}

void tst_E2eRtsp::cleanupTestCase()
{
    if (m_service) {
        QCOMPARE(m_service->terminate(15000), 0);
        QVERIFY(m_watchdog->waitFor(m_streamer + QStringLiteral("Killed by the service, exiting"), 1));
        ::kill(pid_t(m_watchdog->process().processId()), SIGTERM);
        QVERIFY(m_watchdog->process().waitForFinished(10000));
        // Under the sanitizers, what the streamers report at their exit.
        QVERIFY2(!m_watchdog->output().contains(QStringLiteral("Sanitizer")), qPrintable(m_watchdog->output().mid(qMax(0, m_watchdog->output().indexOf(QStringLiteral("Sanitizer")) - 2000), 6000)));
        QVERIFY(m_watchdog->waitFor(QStringLiteral("Process of %1 ended (exit code 0)").arg(m_out), 2, 1000));
    }
    if (m_dir)
        QVERIFY2(!logs().contains(QStringLiteral("s3cret")) && !logs().contains(QStringLiteral("n3w-pass")),
                 "a password reached a log");
}

// Each mount shows its camera's channel (colour of the picture's edge as in
// the camera's own JPEG snapshot), over UDP and TCP.
void tst_E2eRtsp::everyStreamTypePlays()
{
    QHash<int, QList<int>> colours;
    for (int channel = 1; channel <= 4; ++channel)
        colours.insert(channel, colourOf(*m_sim, channel));
    int n = 0;
    for (const StreamRow &s : kStreams) {
        for (int channel : s.channels) {
            const QString path = QStringLiteral("/Hall/%1/%2").arg(QLatin1String(s.name)).arg(channel);
            const QString transport = n++ % 2 ? QStringLiteral("udp") : QStringLiteral("tcp");
            QString error;
            const QByteArray picture = RtspClient::firstPicture(mountUrl(m_out, path), transport, 40000, &error);
            QVERIFY2(!picture.isEmpty(), qPrintable(path + ": " + error));
            QVERIFY2(RtspClient::sameColour(RtspClient::edgeColour(picture), colours.value(s.pictureChannel)),
                     qPrintable(path));
            QVERIFY(m_watchdog->waitFor(m_streamer + QStringLiteral("Client 127.0.0.1 came: Hall/%1/%2")
                                                         .arg(QLatin1String(s.name)).arg(channel)));
        }
    }
    QVERIFY(m_watchdog->output().contains(m_streamer + QStringLiteral("Source opened: Hall/Cam/1, Hall/Cam/2")));
}

// Twenty players of one mount at once: one session at the camera, closed
// about 10 s after the last player left.
void tst_E2eRtsp::twentyClientsOneCameraSession()
{
    const QString key = QStringLiteral("/chID=3&streamType=main&linkType=tcp");
    // The source of the first case may still linger: wait for it to close.
    QVERIFY(waitUntil([&] { return m_watchdog->count(m_streamer + QStringLiteral("Source closed: Hall/Hik/3")) >= 1; },
                      30000));
    const int before = m_sim->rtspCount(key);
    std::vector<std::unique_ptr<RtspRun>> runs;
    for (int i = 0; i < 20; ++i) {
        runs.push_back(std::make_unique<RtspRun>());
        runs.back()->start(mountUrl(m_out, QStringLiteral("/Hall/Hik/3")), i % 2 ? "udp" : "tcp", 30);
    }
    for (auto &run : runs) {
        QVERIFY(run->wait(60000));
        QVERIFY2(!run->firstPicture().isEmpty(), qPrintable(run->errors()));
    }
    QElapsedTimer sinceLeft;
    sinceLeft.start();
    QCOMPARE(m_sim->rtspCount(key) - before, 1);
    QVERIFY(waitUntil([&] { return m_watchdog->count(m_streamer + QStringLiteral("Source closed: Hall/Hik/3")) >= 2; },
                      20000));
    QVERIFY2(sinceLeft.elapsed() > 8000 && sinceLeft.elapsed() < 14000, qPrintable(QString::number(sinceLeft.elapsed())));
    QVERIFY(waitUntil([&] { return m_sim->stats().value("rtsp").toObject().value("active").toInt() == 0; }));
}

void tst_E2eRtsp::failingCamera_data()
{
    QTest::addColumn<QByteArray>("fault");
    QTest::addColumn<QByteArray>("healthy");
    QTest::addColumn<QString>("mount");
    QTest::newRow("refusing") << QByteArray("rtsp_refuse=1") << QByteArray("rtsp_refuse=0") << "Dahua/4";
    QTest::newRow("stalling") << QByteArray("rtsp_stall=0") << QByteArray("rtsp_stall=-1") << "Axis/2";
}

// A camera that refuses or does not answer: the player gets an error within
// 10 s, and plays again once the camera is healthy.
void tst_E2eRtsp::failingCamera()
{
    QFETCH(QByteArray, fault);
    QFETCH(QByteArray, healthy);
    QFETCH(QString, mount);
    QVERIFY(m_sim->setMode(fault));
    const QString url = mountUrl(m_out, QStringLiteral("/Hall/") + mount);
    RtspRun run;
    run.start(url, "tcp", 5);
    QVERIFY(run.wait(15000));
    QVERIFY2(run.elapsedMs() < 10000, qPrintable(QString::number(run.elapsedMs())));
    QVERIFY(run.firstPicture().isEmpty());
    QVERIFY(m_watchdog->waitFor(m_streamer + QStringLiteral("Source failed: Hall/") + mount));

    QVERIFY(m_sim->setMode(healthy));
    bool played = false;
    for (int i = 0; i < 8 && !played; ++i) {
        RtspRun again;
        again.start(url, "tcp", 5);
        QVERIFY(again.wait(20000));
        played = !again.firstPicture().isEmpty();
        if (!played)
            QTest::qWait(1000);
    }
    QVERIFY(played);
}

// Central pushes a new password (the DVR got it, and a new address: a second
// camera that only knows the new one): the streamer is relaunched and plays.
void tst_E2eRtsp::newPasswordRelaunchesTheStreamer()
{
    DvrSimProcess renewed;
    QVERIFY(renewed.start({"--user", "admin", "--password", "n3w-pass", "--channels", "4"}));
    QJsonArray streams;
    for (const StreamRow &s : kStreams) {
        QJsonObject row = streamJson(s.id, QLatin1String(s.name), renewed.rtspPort(), m_out, s.channels, s.code);
        streams.append(row);
    }
    QJsonObject site{{"dvrs", QJsonArray{dvrJson(QStringLiteral("n3w-pass"))}}, {"streams", streams},
                     {"ios", QJsonArray()}, {"doors", QJsonArray()}};
    QFile siteFile(m_dir->filePath(QStringLiteral("site.json")));
    QVERIFY(siteFile.open(QIODevice::WriteOnly));
    siteFile.write(QJsonDocument(site).toJson());
    siteFile.close();
    Captured central;
    QVERIFY(central.start(QStringLiteral("%1/korva-central").arg(binDir()),
                          {"--pub-port", QString::number(m_sendPort), "--pull-port", QString::number(m_recvPort),
                           "--ping-interval", "0.2", "--site", siteFile.fileName(), "--client", m_id, "--once"}));
    QVERIFY2(central.waitFor(QStringLiteral("pushed the site to %1").arg(m_id), 1, 30000), qPrintable(central.output()));

    QVERIFY(m_watchdog->waitFor(m_streamer + QStringLiteral("Killed by the service, exiting")));
    QVERIFY(m_watchdog->waitFor(m_streamer + QStringLiteral("Streaming 7 source(s)"), 2, 30000));
    QVERIFY(m_watchdog->waitFor(m_streamer + QStringLiteral("Listening for RTSP on port %1").arg(m_out), 2));
    QString error;
    const QByteArray picture = RtspClient::firstPicture(mountUrl(m_out, "/Hall/Nvr/2"), "tcp", 40000, &error);
    QVERIFY2(!picture.isEmpty(), qPrintable(error));
    QCOMPARE(renewed.rtspCount("/2/h264major"), 1);
}

QTEST_GUILESS_MAIN(tst_E2eRtsp)
#include "tst_e2e_rtsp.moc"
