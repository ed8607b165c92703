/*
 * Runs the real service end to end on loopback and checks what its video server does. A simulated
 * DVR process answers snapshot requests and reports per-path request counts. A Site runs the
 * service in a temporary folder and pushes configurations to it through the central console. The
 * test slots then watch the video server with MJPEG viewers, raw sockets, curl or ffmpeg.
 * initTestCase builds one shared simulator and one site serving two ports, which most slots reuse;
 * the heavier slots start their own DvrSim and Site so that load, hangs or a lowered file limit
 * stay out of the shared setup.
 */
#include "MjpegViewer.h"
#include "RawTestClient.h"
#include "TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <signal.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

// Written into the site's ini and given to the console with --client, so each pushed configuration
// is addressed to this service.
const QString ClientId = QStringLiteral("video-e2e");

// All parts stay empty when the connection or the read fails, so the status line then matches no
// expected value.
struct HttpResult
{
    QByteArray statusLine;
    // Header block up to, not including, the blank line, status line first.
    QByteArray head;
    QByteArray body;
};

// One GET on 127.0.0.1, read up to the end of the announced body.
HttpResult httpGet(quint16 port, const QByteArray &path, const QByteArray &extraHeaders = QByteArray())
{
    HttpResult result;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return result;
    // HTTP/1.1 without Connection: close, so the end of the reply is found from Content-Length,
    // not from the socket closing.
    socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n");
    QByteArray data;
    // Ten seconds overall; a reply that never completes leaves result empty.
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        // Short waits keep the deadline checked often, even when nothing new arrives.
        socket.waitForReadyRead(100);
        data += socket.readAll();
        const int end = data.indexOf("\r\n\r\n");
        if (end < 0)
            continue;
        const QByteArray head = data.left(end);
        const QRegularExpression length(QStringLiteral("(?im)^content-length:\\s*(\\d+)"));
        // A missing Content-Length gives 0, so a head-only reply completes as soon as its blank
        // line arrives. Example: a blank line at 100 and a length of 20 need at least 124 bytes in
        // data.
        const int size = length.match(QString::fromLatin1(head)).captured(1).toInt();
        if (data.size() >= end + 4 + size) {
            result.statusLine = head.left(head.indexOf("\r\n"));
            result.head = head;
            // mid cuts at the announced size, dropping any bytes of a following reply.
            result.body = data.mid(end + 4, size);
            break;
        }
    }
    return result;
}

// korva-dvr-sim on a free loopback port.
class DvrSim
{
public:
    bool start(const QStringList &args)
    {
        process.setProcessChannelMode(QProcess::SeparateChannels);
        // Stderr is thrown away, but stdout stays readable because the port is parsed from it.
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(binDir() + "/korva-dvr-sim", QStringList{"--port", "0"} + args);
        if (!process.waitForStarted(10000))
            return false;
        QByteArray out;
        const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
        return waitUntil([&] {
            // Output is accumulated across polls, since the line may arrive in pieces.
            out += process.readAllStandardOutput();
            // No match gives an empty capture, which converts to 0 and keeps the wait going.
            port = quint16(listening.match(QString::fromLatin1(out)).captured(1).toUInt());
            return port != 0;
        });
    }
    ~DvrSim()
    {
        // Killed, not asked to stop; a test lets its simulator go out of scope to end it.
        process.kill();
        process.waitForFinished(5000);
    }
    QJsonObject stats() const
    {
        // An empty or failed reply parses to an empty object, so every count then reads 0.
        return QJsonDocument::fromJson(httpGet(port, "/__sim/stats").body).object();
    }
    // Exact path with its query, e.g. "/snapshot1.jpg"; 0 when the path was never requested.
    int count(const QString &path) const { return stats().value(path).toInt(); }
    // True only for a 200 status, e.g. "/__sim/reset", which the slots call before counting.
    bool control(const QByteArray &path) const { return httpGet(port, path).statusLine.contains(" 200 "); }

    QProcess process;
    // 0 until start() has read the listening line.
    quint16 port = 0;
};

QJsonObject dvr(int id, const QString &name, const QString &user, const QString &password)
{
    return {{"id", id}, {"name", name}, {"ip", "127.0.0.1"}, {"user", user}, {"password", password}};
}

// in_port is where the DVR is fetched, out_port the video server port, channels the DVR channels
// offered. Streams with the same out_port share one server; type selects how a channel is fetched,
// as the expected paths in snapshotFormsAndCredentials show.
QJsonObject stream(int id, const QString &name, int dvrId, int inPort, int outPort, const QList<int> &channels,
                   int type)
{
    QJsonArray list;
    for (int channel : channels)
        list.append(channel);
    return {{"id", id}, {"name", name}, {"dvr_id", dvrId}, {"in_port", inPort}, {"out_port", outPort},
            {"channels", list}, {"type", type}};
}

QJsonObject site(const QJsonArray &dvrs, const QJsonArray &streams)
{
    // ios and doors stay empty; only video is exercised.
    return {{"dvrs", dvrs}, {"streams", streams}, {"ios", QJsonArray()}, {"doors", QJsonArray()}};
}

// The real korva-service in a temporary folder, configured by korva-central.
class Site
{
public:
    // pub and pull already hold their free ports here, since members are initialized before the
    // body runs; the service is pointed at them, and push() starts the console on the same two.
    Site()
    {
        dir.writeIni({{"serverAddress", "127.0.0.1"}, {"serverSendPort", pub}, {"serverRecvPort", pull},
                      {"id", ClientId}, {"eventPort", freePort()}, {"ipcPort", freePort()}});
    }
    // A temporary folder that failed stops start before the service runs; ready once the service
    // logs its Push line.
    bool start() { return dir.isValid() && service.start() && service.waitForLog("\"  Push: tcp://"); }

    // Pushes the configuration and waits until the video server has been
    // rebuilt from it.
    bool push(const QJsonObject &config, int servers)
    {
        // One file per push, e.g. site-1.json then site-2.json.
        QFile file(dir.filePath(QStringLiteral("site-%1.json").arg(++pushes)));
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(QJsonDocument(config).toJson());
        file.close();
        // Counted before sending, so only a start logged after this push satisfies the wait below.
        const int before = dir.log().count(QStringLiteral("void VideoServer::start()"));
        QProcess console;
        console.setProcessChannelMode(QProcess::MergedChannels);
        console.start(binDir() + "/korva-central",
                      {"--pub-port", QString::number(pub), "--pull-port", QString::number(pull), "--ping-interval",
                       "0.2", "--site", file.fileName(), "--client", ClientId, "--once"});
        // The console must exit within 30 s with code 0; otherwise its merged output is printed
        // and the push fails.
        if (!console.waitForFinished(30000) || console.exitCode() != 0) {
            qWarning() << console.readAll();
            return false;
        }
        // Waits for a new start and for servers more "started on port" lines than earlier pushes
        // accounted for; startedPorts grows only on success. Example: after a push of 1, the next
        // push of 1 needs a second line, even though the log still holds the first.
        return waitUntil([&] {
            const QString log = dir.log();
            return log.count(QStringLiteral("void VideoServer::start()")) > before
                && log.count(QStringLiteral("VideoServer started on port")) >= startedPorts + servers;
        }) && (startedPorts += servers, true);
    }

    AppDir dir;
    quint16 pub = freePort();
    quint16 pull = freePort();
    ServiceProcess service{dir};
    int pushes = 0;
    // Running total of "started on port" lines awaited so far; log counts are cumulative.
    int startedPorts = 0;
};

// A completed loopback connection within 2 s shows a server is listening; a refusal shows its port
// was released.
bool portOpen(quint16 port)
{
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    return probe.waitForConnected(2000);
}

// CPU time (user + system) of a process so far, in milliseconds.
qint64 cpuMs(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    // -1 when the process has no stat file, e.g. after it has exited.
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = file.readAll();
    // Fields after the command name, which is in parentheses.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    const qint64 ticks = fields.value(11).toLongLong() + fields.value(12).toLongLong();
    // Ticks to ms: 250 ticks at 100 ticks per second give 2500 ms.
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

qint64 rssKb(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpression rss(QStringLiteral("VmRSS:\\s+(\\d+) kB"));
    // 0 when no VmRSS line is found, -1 above when the file cannot be opened.
    return rss.match(QString::fromLatin1(file.readAll())).captured(1).toLongLong();
}

// One pair of frames sent and skipped per "Viewer ... left" log line, in log order; the number of
// pairs tells how many viewers have gone.
QList<QPair<int, int>> viewersLeft(const QString &log)
{
    static const QRegularExpression line(
        QStringLiteral("\"  Viewer [0-9a-f]{32} left: (\\d+) frames sent, (\\d+) skipped\""));
    QList<QPair<int, int>> counts;
    auto it = line.globalMatch(log);
    while (it.hasNext()) {
        const auto match = it.next();
        counts.append({match.captured(1).toInt(), match.captured(2).toInt()});
    }
    return counts;
}

} // namespace

// QtTest runs the slots in declaration order; sim and hall are shared by all of them, so what one
// slot leaves on the shared site is seen by the next.
class TestE2eVideo : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void noFetchWhileNobodyWatches();
    void snapshotFormsAndCredentials();
    void indexPagesOverHttp();
    void ffmpegDecodesTheStream();
    void snapshotsForTiles();
    void slowViewerDoesNotSlowAnother();
    void hungDvrDoesNotStopOthers();
    void configurationPushMovesPorts();
    void lowFileLimit();
    void resetAfterPipelinedRequests();
    void headWithCurl();

private:
    std::unique_ptr<DvrSim> sim;
    std::unique_ptr<Site> hall;
    // Lobby, Gate and Back share mainPort; sidePort serves only Side.
    quint16 mainPort = 0;
    quint16 sidePort = 0;
};

void TestE2eVideo::initTestCase()
{
    sim.reset(new DvrSim);
    // The pictures are 320x240, the size later slots check decoded images against.
    QVERIFY(sim->start({"--channels", "4", "--size", "320x240", "--user", "admin", "--password", "s3cret"}));
    hall.reset(new Site);
    QVERIFY(hall->start());
    mainPort = freePort();
    sidePort = freePort();
    // Hall has the right password, Yard a wrong one, on the same DVR.
    const QJsonObject config = site(
        {dvr(1, "Hall", "admin", "s3cret"), dvr(2, "Yard", "admin", "wrong")},
        {stream(10, "Lobby", 1, sim->port, mainPort, {1, 2}, 0), stream(11, "Gate", 1, sim->port, mainPort, {3}, 42),
         stream(12, "Side", 1, sim->port, sidePort, {1}, 47), stream(13, "Entrance", 1, sim->port, freePort(), {1}, 1),
         stream(20, "Back", 2, sim->port, mainPort, {4}, 0)});
    // Two servers are expected, mainPort and sidePort. Entrance is listed as rtsp on the index
    // page, and the log line below counts four mjpg streams: Lobby, Gate, Side and Back.
    QVERIFY(hall->push(config, 2));
    QVERIFY(hall->dir.log().contains("\"  Created 4 mjpg server!\""));
    QVERIFY(hall->dir.log().contains(QStringLiteral("\"VideoServer started on port %1\"").arg(mainPort)));
    QVERIFY(hall->dir.log().contains(QStringLiteral("\"VideoServer started on port %1\"").arg(sidePort)));
}

void TestE2eVideo::cleanupTestCase()
{
    // hall is null if initTestCase failed before creating it.
    if (hall)
        QCOMPARE(hall->service.terminate(), 0);
    hall.reset();
    sim.reset();
}

void TestE2eVideo::noFetchWhileNobodyWatches()
{
    QVERIFY(sim->control("/__sim/reset"));
    QTest::qWait(1500);  // seven poll intervals
    // No viewer yet, so the DVR must not have been asked for anything.
    QCOMPARE(sim->stats().value("total").toInt(), 0);

    {
        // Leaving the scope destroys the viewer; the log's "left" line then shows the service saw
        // it go.
        MjpegViewer viewer(mainPort, "/Hall/Lobby/1");
        QVERIFY(viewer.waitForPictures(2));
    }
    QVERIFY(waitUntil([&] { return viewersLeft(hall->dir.log()).size() >= 1; }));
    // Baseline for the quiet second that follows.
    const int afterLeaving = sim->stats().value("total").toInt();
    QTest::qWait(1000);
    // At most the fetch that was out when the viewer left.
    QVERIFY(sim->stats().value("total").toInt() <= afterLeaving + 1);
    // Every request so far was Lobby channel 1, which stream type 0 fetches as snapshot0.jpg.
    QCOMPARE(sim->stats().value("total").toInt(), sim->count("/snapshot0.jpg"));
}

void TestE2eVideo::snapshotFormsAndCredentials()
{
    QVERIFY(sim->control("/__sim/reset"));
    MjpegViewer lobby(mainPort, "/Hall/Lobby/2");
    MjpegViewer gate(mainPort, "/Hall/Gate/3");
    MjpegViewer side(sidePort, "/Hall/Side/1");
    // Yard has the wrong password; this viewer should get a stream header but no picture.
    MjpegViewer wrongPassword(mainPort, "/Yard/Back/4");
    // wrongPassword is left out, since it never receives pictures.
    for (MjpegViewer *viewer : {&lobby, &gate, &side})
        QVERIFY(viewer->waitForPictures(2));
    // Form A: channel 2 is snapshot1; form B with the profile name, and
    // without one for profile 7.
    const QJsonObject stats = sim->stats();
    // Lobby channel 2 maps to snapshot1.jpg; the whole stats JSON is printed if this fails.
    QVERIFY2(stats.value("/snapshot1.jpg").toInt() >= 2, QJsonDocument(stats).toJson().constData());
    QVERIFY(stats.value("/axis-cgi/jpg/image.cgi?camera=3&streamprofile=Bandwidth").toInt() >= 2);
    QVERIFY(stats.value("/axis-cgi/jpg/image.cgi?camera=1").toInt() >= 2);
    // Side also shows channel 1, but through the second form, so snapshot0 must not appear.
    QVERIFY(!stats.contains("/snapshot0.jpg"));
    // Real pictures: the DVR took the credentials.
    for (MjpegViewer *viewer : {&lobby, &gate, &side}) {
        // Decoding as a 320x240 JPEG shows a real picture arrived, not an error body.
        const QImage image = QImage::fromData(viewer->pictures.first(), "JPEG");
        QCOMPARE(image.size(), QSize(320, 240));
    }
    // The wrong password is refused: polled (once a second), never shown.
    QVERIFY(waitUntil([&] { return sim->count("/snapshot3.jpg") >= 2; }));
    // pump() takes in what has arrived so far before the checks.
    wrongPassword.pump();
    QVERIFY(wrongPassword.data.startsWith(MjpegViewer::StreamHeader));
    QVERIFY(wrongPassword.pictures.isEmpty());
}

void TestE2eVideo::indexPagesOverHttp()
{
    // Template for the pages; every page below comes with the same 404 status line, whether the
    // path exists or not.
    const QByteArray frame = "<!DOCTYPE html><html><head><title>DVRs</title><body>%1</body></html>";
    struct Page
    {
        QByteArray path;
        QByteArray body;
    };
    // /Hall/Lobby/9 names a channel that does not exist and gets only the channel list, without
    // the template; /1/13/1 gets the text for stream 13, Entrance, which is not mjpg; the
    // lowercase /hall falls back to the DVR list.
    const QList<Page> pages = {
        {"/", QByteArray(frame).replace("%1", "<h1>List of available DVRs:</h1><ol><li><a href=\"/Hall\">Hall</a>"
                                              "</li><li><a href=\"/Yard\">Yard</a></li></ol>")},
        {"/Hall/", QByteArray(frame).replace(
                       "%1", "<h1>List of available Streams in Hall:</h1><ol><li><a href=\"/Hall/Lobby\">Lobby (VPON "
                             "mjpg)</a></li><li><a href=\"/Hall/Gate\">Gate (AXIS Mjpg)</a></li><li><a href=\"/Hall/"
                             "Side\">Side (AXIS Mjpg)</a></li><li><a href=\"/Hall/Entrance\">Entrance (AXIS rtsp)</a>"
                             "</li></ol>")},
        {"/Hall/Lobby/9", "<h1>List of Channels in Lobby:</h1><ol><li><a href=\"/Hall/Lobby/1\">1</a></li><li><a "
                          "href=\"/Hall/Lobby/2\">2</a></li></ol>"},
        {"/1/13/1", "Not a mjpg stream!"},
        {"/hall/Lobby/1", QByteArray(frame).replace("%1", "<h1>List of available DVRs:</h1><ol><li><a href=\"/Hall\">"
                                                          "Hall</a></li><li><a href=\"/Yard\">Yard</a></li></ol>")},
    };
    // Both ports serve the same pages, e.g. mainPort also lists Side, which is served on sidePort.
    for (const quint16 port : {mainPort, sidePort}) {
        for (const Page &page : pages) {
            const HttpResult result = httpGet(port, page.path);
            QCOMPARE(result.statusLine, QByteArray("HTTP/1.1 404 Not found !"));
            // httpGet cuts the body at Content-Length, so this also checks that the length covers
            // the trailing CRLF.
            QCOMPARE(result.body, page.body + "\r\n");
            QVERIFY(!result.head.toLower().contains("content-type"));
        }
    }
}

void TestE2eVideo::ffmpegDecodesTheStream()
{
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty())
        QSKIP("ffmpeg is not installed (scripts/setup installs it)");
    QTemporaryDir out;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // Three frames of the live multipart stream are saved as out1.jpg to out3.jpg; -nostdin keeps
    // ffmpeg from reading the test's input.
    process.start(ffmpeg, {"-nostdin", "-hide_banner", "-loglevel", "error", "-i",
                           QStringLiteral("http://127.0.0.1:%1/Hall/Lobby/1").arg(mainPort), "-frames:v", "3",
                           "-f", "image2", out.filePath("out%d.jpg")});
    QVERIFY(process.waitForStarted());
    if (!process.waitForFinished(30000)) {
        // Killed before failing, so a stuck ffmpeg does not run on after the slot ends.
        process.kill();
        QFAIL("ffmpeg did not finish in 30 s");
    }
    QVERIFY2(process.exitCode() == 0, process.readAll().constData());
    // image2 numbers its files from 1.
    for (int i = 1; i <= 3; ++i) {
        const QImage image(out.filePath(QStringLiteral("out%1.jpg").arg(i)));
        QVERIFY2(!image.isNull(), qPrintable(QString::number(i)));
        QCOMPARE(image.size(), QSize(320, 240));
    }
}

// The single-picture URL as a page of tiles uses it: the DVR's picture, with
// the headers a page of another origin needs; a hundred requests in 3 s cost
// the DVR no more than the channel's poll; an error status, in time, when
// the DVR refuses.
void TestE2eVideo::snapshotsForTiles()
{
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty())
        QSKIP("curl is not installed (scripts/setup installs it)");
    QTemporaryDir out;
    QProcess process;
    // -D stores the header block in its own file, so headers and body are checked apart.
    process.start(curl, {"-sS", "-D", out.filePath("head"), "-o", out.filePath("body"),
                         QStringLiteral("http://127.0.0.1:%1/Hall/Lobby/2/snapshot.jpg").arg(mainPort)});
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);
    QFile headFile(out.filePath("head"));
    QVERIFY(headFile.open(QIODevice::ReadOnly));
    const QByteArray head = headFile.readAll();
    QVERIFY2(head.startsWith("HTTP/1.1 200 OK\r\n"), head.constData());
    for (const QByteArray &header : {QByteArray("Content-Type: image/jpeg\r\n"), QByteArray("Cache-Control: no-cache\r\n"),
                                     QByteArray("Access-Control-Allow-Origin: *\r\n")})
        QVERIFY2(head.contains(header), head.constData());
    QCOMPARE(QImage(out.filePath("body"), "JPEG").size(), QSize(320, 240));

    // The picture a viewer of the channel gets from the DVR.
    {
        MjpegViewer viewer(mainPort, "/Hall/Lobby/2");
        QVERIFY(viewer.waitForPictures(2));
        // The snapshot must be byte-identical to a picture this viewer receives, so it comes from
        // the channel's own fetches.
        const HttpResult snapshot = httpGet(mainPort, "/Hall/Lobby/2/snapshot.jpg");
        QVERIFY2(snapshot.statusLine == "HTTP/1.1 200 OK", snapshot.statusLine.constData());
        QVERIFY(waitUntil([&] { viewer.pump(); return viewer.pictures.contains(snapshot.body); }));
    }

    // Tiles refreshing as fast as they like: the DVR sees the poll, no more.
    QVERIFY(sim->control("/__sim/reset"));
    QElapsedTimer clock;
    clock.start();
    int answered = 0;
    // A hundred requests 20 ms apart, roughly 2 s plus request time.
    for (int i = 0; i < 100; ++i) {
        const HttpResult snapshot = httpGet(mainPort, "/Hall/Lobby/2/snapshot.jpg");
        // Counts only a 200 whose body starts with the JPEG start marker FF D8.
        answered += snapshot.statusLine == "HTTP/1.1 200 OK" && snapshot.body.startsWith("\xff\xd8") ? 1 : 0;
        QTest::qWait(20);
    }
    const qint64 took = clock.elapsed();
    QCOMPARE(answered, 100);
    const int fetched = sim->count("/snapshot1.jpg");
    // Allows one DVR fetch per 200 ms plus two; e.g. 2600 ms allows 13 + 2 = 15 requests for
    // snapshot1.
    QVERIFY2(fetched <= took / 200 + 2, qPrintable(QStringLiteral("%1 DVR requests in %2 ms").arg(fetched).arg(took)));

    // A DVR that refuses the credentials: 502 within the fetch time-out.
    clock.restart();
    // Yard's wrong password; the reply must be 502 and come within 10 s.
    const HttpResult refused = httpGet(mainPort, "/Yard/Back/4/snapshot.jpg");
    QVERIFY2(refused.statusLine == "HTTP/1.1 502 Bad Gateway", refused.statusLine.constData());
    QVERIFY(clock.elapsed() < 10000);
}

void TestE2eVideo::slowViewerDoesNotSlowAnother()
{
    // 0.6 MB pictures; one viewer reads nothing.
    DvrSim big;
    // --static with a 4096x2160 picture at quality 100 makes every frame large, so the unread
    // socket fills quickly.
    QVERIFY(big.start({"--channels", "1", "--static", "--size", "4096x2160", "--quality", "100"}));
    Site site;
    QVERIFY(site.start());
    const quint16 port = freePort();
    // ::site names the free function, since the local Site variable is also called site.
    QVERIFY(site.push(::site({dvr(1, "Big", "", "")}, {stream(1, "Cam", 1, big.port, port, {1}, 0)}), 1));
    MjpegViewer slow(port, "/Big/Cam/1", false);
    MjpegViewer fast(port, "/Big/Cam/1");
    QVERIFY(fast.waitForPictures(3));
    // Once slow has the stream header, the service has taken it on as a viewer, so the
    // measurements start with both viewers in place.
    QVERIFY(waitUntil([&] { slow.pump(); return slow.data.startsWith(MjpegViewer::StreamHeader); }));
    const qint64 rssBefore = rssKb(site.service.pid());
    const int fetchesBefore = big.count("/snapshot0.jpg");
    const int picturesBefore = fast.pictures.size();

    // Thirty more pictures within 30 s.
    QVERIFY(fast.waitForPictures(picturesBefore + 30, 30000));
    const int fetches = big.count("/snapshot0.jpg") - fetchesBefore;
    const int shown = fast.pictures.size() - picturesBefore;
    // The fast viewer got every picture fetched (bar the one in flight)...
    QVERIFY2(shown >= fetches - 2, qPrintable(QStringLiteral("%1 of %2").arg(shown).arg(fetches)));
    // ...and the service did not keep a backlog for the slow one.
    const qint64 grownKb = rssKb(site.service.pid()) - rssBefore;
    qInfo("%d of %d pictures fetched reached the fast viewer; VmRSS grew %lld kB", shown, fetches, grownKb);
#if !defined(__SANITIZE_ADDRESS__)
    // (Under AddressSanitizer freed memory sits in quarantine; the skipped
    // count below speaks instead.)
    QVERIFY2(grownKb < 8 * 1024, qPrintable(QString::number(grownKb)));
#endif

    // Dropping the slow connection makes the service log its "left" line with the counts.
    slow.socket.abort();
    QVERIFY(waitUntil([&] { return !viewersLeft(site.dir.log()).isEmpty(); }));
    // first() is the slow viewer: it is the first to leave this fresh site, and fast is aborted
    // only afterwards.
    const QPair<int, int> slowCounts = viewersLeft(site.dir.log()).first();
    qInfo("slow viewer: %d frames sent, %d skipped", slowCounts.first, slowCounts.second);
    // At least 15 skipped pictures show frames were dropped for it rather than queued; the log
    // tail is printed on failure.
    QVERIFY2(slowCounts.second >= 15, qPrintable(site.dir.log().right(400)));
    fast.socket.abort();
    QCOMPARE(site.service.terminate(), 0);
}

void TestE2eVideo::hungDvrDoesNotStopOthers()
{
    DvrSim live;
    DvrSim hung;
    QVERIFY(live.start({"--channels", "1", "--size", "160x120"}));
    // With --hang this simulator takes the request but sends no answer; its count stays at 1
    // through the next 8 s.
    QVERIFY(hung.start({"--channels", "1", "--size", "160x120", "--hang"}));
    Site site;
    QVERIFY(site.start());
    const quint16 port = freePort();
    // Both DVRs share one port and both streams are named Cam; the DVR name in the path tells them
    // apart.
    QVERIFY(site.push(::site({dvr(1, "Live", "", ""), dvr(2, "Hung", "", "")},
                             {stream(1, "Cam", 1, live.port, port, {1}, 0), stream(2, "Cam", 2, hung.port, port, {1}, 0)}),
                      1));
    MjpegViewer stuck(port, "/Hung/Cam/1");
    // The clock starts once the hung fetch is out, so retryAt measures from it.
    QVERIFY(waitUntil([&] { return hung.count("/snapshot0.jpg") == 1; }));
    QElapsedTimer clock;
    clock.start();
    MjpegViewer watching(port, "/Live/Cam/1");
    // Eight seconds into the hang the other channel has gone on at its rate.
    QVERIFY(watching.waitForPictures(20, 8000));
    QCOMPARE(hung.count("/snapshot0.jpg"), 1);
    // The hung fetch gives up after 10 s; the retry comes a second later.
    QVERIFY(waitUntil([&] { return hung.count("/snapshot0.jpg") == 2; }, 15000));
    const qint64 retryAt = clock.elapsed();
    // At least 10 s after the first fetch; a retry at 9 s would mean the hang was cut short.
    QVERIFY2(retryAt >= 10000, qPrintable(QString::number(retryAt)));
    stuck.pump();
    // Nothing reached the hung channel's viewer, even after the retry.
    QVERIFY(stuck.pictures.isEmpty());
    // The live viewer is still connected after the hang.
    QVERIFY(watching.socket.state() == QAbstractSocket::ConnectedState);
    stuck.socket.abort();
    watching.socket.abort();
    QCOMPARE(site.service.terminate(), 0);
}

void TestE2eVideo::configurationPushMovesPorts()
{
    Site site;
    QVERIFY(site.start());
    const quint16 oldPort = freePort();
    const quint16 newPort = freePort();
    QVERIFY(site.push(::site({dvr(1, "Hall", "admin", "s3cret")}, {stream(1, "Lobby", 1, sim->port, oldPort, {1}, 0)}),
                      1));
    QVERIFY(portOpen(oldPort));
    MjpegViewer before(oldPort, "/Hall/Lobby/1");
    QVERIFY(before.waitForPictures(1));

    // Baseline for the stop of the old server caused by the next push.
    const int stopped = site.dir.log().count("VideoServer stopped");
    // A port that is taken is reported; the others serve.
    QTcpServer squatter;
    // Holding a port on every address keeps the service from binding it; its number becomes Gate's
    // out_port.
    QVERIFY(squatter.listen(QHostAddress::Any, 0));
    // One server is expected to start, Lobby on newPort; binding Gate's port fails.
    QVERIFY(site.push(::site({dvr(1, "Hall", "admin", "s3cret")},
                             {stream(1, "Lobby", 1, sim->port, newPort, {1}, 0),
                              stream(2, "Gate", 1, sim->port, squatter.serverPort(), {1}, 0)}),
                      1));
    QCOMPARE(site.dir.log().count("VideoServer stopped"), stopped + 1);
    QVERIFY(waitUntil([&] { return site.dir.log().contains("\"VideoServer error: "); }));
    // The old server stops before the new one starts, after the reload.
    const QStringList lines = site.dir.logLines();
    const int stoppedAt = lines.lastIndexOf("VideoServer stopped");
    const int loadedAt = lines.lastIndexOf("void Config::load()");
    const int startedAt = lines.lastIndexOf("void VideoServer::start()");
    QVERIFY(loadedAt < stoppedAt && stoppedAt < startedAt);
    // The old port is released once its server stops.
    QVERIFY(!portOpen(oldPort));
    // The old viewer's connection went with its server.
    QVERIFY(waitUntil([&] { return before.socket.state() == QAbstractSocket::UnconnectedState; }));
    MjpegViewer after(newPort, "/Hall/Lobby/1");
    QVERIFY(after.waitForPictures(1));
    after.socket.abort();

    // The taken port is named, and served once the other program lets go
    // of it (tried every 5 s).
    const quint16 taken = squatter.serverPort();
    QVERIFY(site.dir.log().contains(QStringLiteral("\"VideoServer error: Port %1 cannot be bound (").arg(taken)));
    // Only one error line for the port, so the retries do not repeat it.
    QCOMPARE(site.dir.log().count(QStringLiteral("VideoServer error: Port %1 ").arg(taken)), 1);
    QVERIFY(!site.dir.log().contains(QStringLiteral("\"VideoServer started on port %1\"").arg(taken)));
    squatter.close();
    // Up to 15 s, covering the 5 s retry interval with margin.
    QVERIFY(site.service.waitForLog(QStringLiteral("\"VideoServer started on port %1\"").arg(taken), 15000));
    MjpegViewer freed(taken, "/Hall/Gate/1");
    QVERIFY(freed.waitForPictures(1));
    freed.socket.abort();
    QCOMPARE(site.service.terminate(), 0);
}

void TestE2eVideo::lowFileLimit()
{
    // First run stores the configuration; the second starts with 64 file
    // descriptors, hard limit included.
    Site site;
    QVERIFY(site.start());
    const quint16 port = freePort();
    QVERIFY(site.push(::site({dvr(1, "Hall", "admin", "s3cret")}, {stream(1, "Lobby", 1, sim->port, port, {1}, 0)}),
                      1));
    QCOMPARE(site.service.terminate(), 0);
    QVERIFY(QFile::remove(site.dir.filePath("Service.txt")));  // wait on the new run's lines only

    QProcess limited;
    limited.setWorkingDirectory(site.dir.path());
    limited.setProcessChannelMode(QProcess::ForwardedChannels);
    // The shell lowers the descriptor limit and then execs the service, so pid below is the
    // service itself; $0 is the program path passed after the script.
    limited.start("/bin/sh", {"-c", "ulimit -n 64 && exec \"$0\"", site.dir.programPath()});
    QVERIFY(limited.waitForStarted());
    const qint64 pid = limited.processId();
    // Kills the service if a check fails before the SIGTERM at the end.
    auto cleanup = qScopeGuard([&] {
        limited.kill();
        limited.waitForFinished(5000);
    });
    // The second run serves the stored configuration without another push.
    QVERIFY(waitUntil([&] { return site.dir.log().contains(QStringLiteral("VideoServer started on port %1").arg(port)); }));
    QFile limits(QStringLiteral("/proc/%1/limits").arg(pid));
    QVERIFY(limits.open(QIODevice::ReadOnly));
    const QString limitsText = QString::fromLatin1(limits.readAll());
    // Soft and hard limit columns must both read 64.
    QVERIFY2(QRegularExpression(QStringLiteral("Max open files\\s+64\\s+64\\s")).match(limitsText).hasMatch(),
             qPrintable(limitsText));
    // Connections stop short of the limit, leaving descriptors for the rest.
    // The video port and the events port share what is left.
    QVERIFY(site.dir.log().contains(QStringLiteral("\"  Connections per port limited to 10 (open files: 64)\"")));
    QVERIFY(site.dir.log().contains(QStringLiteral("\"  Events port connections limited to 10 (open files: 64)\"")));

    // More connections than descriptors, from 24 hosts (one host may hold
    // only half the port); a few of them watch.
    std::vector<std::unique_ptr<MjpegViewer>> crowd;
    // 120 connections over 24 source addresses, 5 each; every tenth (12 in all) watches Lobby
    // channel 1, and the rest ask for /Hall.
    for (int i = 0; i < 120; ++i) {
        crowd.emplace_back(new MjpegViewer(port, i % 10 == 0 ? "/Hall/Lobby/1" : "/Hall", true,
                                           "127.0.0." + QByteArray::number(1 + i % 24)));
    }
    // The client side counts a connection as soon as the kernel completes it, whether or not the
    // service has accepted it.
    QVERIFY(waitUntil([&] {
        int connected = 0;
        for (auto &viewer : crowd)
            connected += viewer->socket.state() == QAbstractSocket::ConnectedState ? 1 : 0;
        return connected == int(crowd.size());
    }));
    QTest::qWait(500);  // let the service run into the limit
    const qint64 cpuBefore = cpuMs(pid);
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(3000);
    // CPU the service used during 3 s of wall time.
    const qint64 cpu = cpuMs(pid) - cpuBefore;
    qInfo("%lld ms CPU in %lld ms with every descriptor taken", cpu, clock.elapsed());
    // Not spinning on a listening socket it cannot accept from.
    QVERIFY2(cpu < clock.elapsed() / 5, qPrintable(QStringLiteral("%1 ms CPU in %2 ms").arg(cpu).arg(clock.elapsed())));
    // The service must still be running after hitting the limit.
    QCOMPARE(limited.state(), QProcess::Running);

    // Destroying the viewers closes every connection.
    crowd.clear();
    // Serves again once the connections have gone.
    QVERIFY(waitUntil([&] {
        // The page's 404 line shows the port accepts and serves again.
        return httpGet(port, "/").statusLine == "HTTP/1.1 404 Not found !";
    }, 15000));
    MjpegViewer viewer(port, "/Hall/Lobby/1");
    QVERIFY(viewer.waitForPictures(2));
    viewer.socket.abort();
    ::kill(pid_t(pid), SIGTERM);
    QVERIFY(limited.waitForFinished(10000));
    QCOMPARE(limited.exitStatus(), QProcess::NormalExit);
    QCOMPARE(limited.exitCode(), 0);
}

void TestE2eVideo::resetAfterPipelinedRequests()
{
    // A page and a channel in one segment, then a reset: writing the page
    // meets the reset. The service used to take on the channel's viewer
    // after its connection had gone, and crashed on the next picture.
    for (int round = 0; round < 5; ++round) {
        RawTestClient client;
        QVERIFY(client.connectTo(mainPort));
        // Both requests in one send, so the service reads the page and the channel together.
        QVERIFY(client.send("GET / HTTP/1.1\r\n\r\nGET /Hall/Lobby/1 HTTP/1.1\r\n\r\n"));
        client.reset();
    }
    // Pictures keep flowing to a real viewer, and the service lives on.
    MjpegViewer viewer(mainPort, "/Hall/Lobby/1");
    // Ten pictures and a running process show the shared service survived the five rounds.
    QVERIFY(viewer.waitForPictures(10));
    QCOMPARE(hall->service.process().state(), QProcess::Running);
    // Pages are still served on the same port.
    QVERIFY(httpGet(mainPort, "/").statusLine == "HTTP/1.1 404 Not found !");
}

void TestE2eVideo::headWithCurl()
{
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
        QSKIP("curl is not installed (scripts/setup installs it)");
    // curl --head ends with the head: the service sends no endless body and
    // opens no stream for it.
    const QString snapshot = QStringLiteral("/snapshot1.jpg");
    // Lobby channel 2 is fetched as snapshot1.jpg; its count must not move because of the HEAD
    // requests.
    const int before = sim->count(snapshot);
    QProcess curl;
    // --max-time 10 ends curl if the service left the connection open with a stream.
    curl.start(QStringLiteral("curl"), {"-sS", "--head", "--max-time", "10",
                                        QStringLiteral("http://127.0.0.1:%1/Hall/Lobby/2").arg(mainPort)});
    QVERIFY(curl.waitForFinished(15000));
    QCOMPARE(curl.exitCode(), 0);
    const QByteArray head = curl.readAllStandardOutput();
    QVERIFY2(head.startsWith("HTTP/1.1 200 OK\r\n"), head.constData());
    // The multipart header with boundary endofsection, spelled Content-type.
    QVERIFY(head.contains("Content-type: multipart/x-mixed-replace; boundary=endofsection\r\n"));
    // The same for a page: its length, not its text.
    curl.start(QStringLiteral("curl"), {"-sS", "--head", "--max-time", "10",
                                        QStringLiteral("http://127.0.0.1:%1/Hall/Lobby").arg(mainPort)});
    QVERIFY(curl.waitForFinished(15000));
    QCOMPARE(curl.exitCode(), 0);
    const QByteArray page = curl.readAllStandardOutput();
    QVERIFY2(page.startsWith("HTTP/1.1 404 Not found !\r\n"), page.constData());
    // HEAD must announce the same Content-Length as the page a GET returns, measured here with
    // httpGet.
    QVERIFY(page.contains(
        "Content-Length: " + QByteArray::number(httpGet(mainPort, "/Hall/Lobby").body.size()) + "\r\n"));
    QTest::qWait(1000);  // five poll intervals: channel 2 is still not asked for
    QCOMPARE(sim->count(snapshot), before);
}

// QTEST_GUILESS_MAIN runs the slots under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestE2eVideo)
#include "tst_e2e_video.moc"
