#include "Config.h"
#include "ConfigFixture.h"
#include "ConnectionBudget.h"
#include "HTTPFetcher.h"
#include "ListenPlan.h"
#include "LogCapture.h"
#include "Metrics.h"
#include "MjpegFormat.h"
#include "MjpegViewer.h"
#include "QtHttpClientWrapper.h"
#include "QtHttpReply.h"
#include "QtHttpRequest.h"
#include "QtHttpServer.h"
#include "RawTestClient.h"
#include "TestSupport.h"
#include "VideoChannelMetrics.h"
#include "VideoServer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

using namespace ConfigFixture;
using namespace TestSupport;

namespace {

// A DVR on 127.0.0.1: answers each snapshot request with a picture that
// names its request number, or with 500, or never; records every request.
class FakeDvr : public QObject
{
    Q_OBJECT
public:
    enum Mode { Ok, Fail, Hang, Redirect, Empty, Html };

    struct Request
    {
        QByteArray target;
        QByteArray authorization;
        qint64 at;  // ms since the DVR was created
    };

    FakeDvr()
    {
        m_clock.start();
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onData(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    quint16 port() const { return m_server.serverPort(); }
    qint64 now() const { return m_clock.elapsed(); }
    int count(const QByteArray &target) const
    {
        int n = 0;
        for (const Request &r : requests)
            n += r.target == target ? 1 : 0;
        return n;
    }
    static int number(const QByteArray &picture)
    {
        const int at = picture.indexOf('#');
        return at < 0 ? -1 : picture.mid(at + 1, picture.indexOf(' ', at) - at - 1).toInt();
    }
    QByteArray picture(int number) const
    {
        return "\xff\xd8 picture #" + QByteArray::number(number) + QByteArray(padding, ' ') + " \xff\xd9";
    }

    Mode mode = Ok;
    int padding = 0;  // picture size beyond the few bytes of its number
    QList<Request> requests;
    int inFlight = 0;
    int maxInFlight = 0;

private:
    void onData(QTcpSocket *socket)
    {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        int end;
        while ((end = buffer.indexOf("\r\n\r\n")) >= 0) {
            const QList<QByteArray> lines = buffer.left(end).split('\n');
            buffer.remove(0, end + 4);
            Request request;
            request.target = lines.value(0).split(' ').value(1);
            request.at = m_clock.elapsed();
            for (const QByteArray &line : lines) {
                if (line.toLower().startsWith("authorization:"))
                    request.authorization = line.mid(14).trimmed();
            }
            requests.append(request);
            if (mode == Hang) {
                ++inFlight;
                maxInFlight = qMax(maxInFlight, inFlight);
                connect(socket, &QTcpSocket::disconnected, this, [this] { --inFlight; });
                continue;
            }
            maxInFlight = qMax(maxInFlight, 1);
            if (mode == Fail) {
                socket->write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
            } else if (mode == Redirect) {
                socket->write("HTTP/1.1 302 Found\r\nLocation: /login.htm\r\nContent-Length: 0\r\n\r\n");
            } else if (mode == Empty) {
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 0\r\n\r\n");
            } else if (mode == Html) {
                const QByteArray page = "<html><body>Camera busy</body></html>";
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: "
                              + QByteArray::number(page.size()) + "\r\n\r\n" + page);
            } else {
                const QByteArray body = picture(requests.size());
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: "
                              + QByteArray::number(body.size()) + "\r\n\r\n" + body);
            }
        }
    }

    QTcpServer m_server;
    QElapsedTimer m_clock;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

// The shared viewer, holding each frame to the server's own framing as well.
class Viewer : public MjpegViewer
{
public:
    using MjpegViewer::MjpegViewer;

protected:
    void checkFrame(const QByteArray &frame, const QByteArray &picture) override
    {
        QTest::qCompare(frame, MjpegFormat::frame(picture), "frame", "MjpegFormat::frame(picture)", __FILE__,
                        __LINE__);
    }
};

// The protected slots, reachable from the test.
class TestableVideoServer : public VideoServer
{
public:
    using VideoServer::onClientDisconnected;
    using VideoServer::onRequestNeedsReply;
};

// The (sent, skipped) counts of the "Viewer left" lines logged so far.
QList<QPair<int, int>> viewersLeft(const LogCapture &log)
{
    static const QRegularExpression line(
        QStringLiteral("^\"  Viewer [0-9a-f]{32} left: (\\d+) frames sent, (\\d+) skipped\"$"));
    QList<QPair<int, int>> counts;
    for (const QString &text : log.lines()) {
        const QRegularExpressionMatch match = line.match(text);
        if (match.hasMatch())
            counts.append({match.captured(1).toInt(), match.captured(2).toInt()});
    }
    return counts;
}

const ChannelKey Lobby1{1, 10, 1};
const ChannelKey Lobby2{1, 10, 2};

} // namespace

class TestVideoServer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void connectionBudget_data();
    void connectionBudget();
    void buildsChannelsAndServers();
    void portInUseIsReported();
    void stopEndsTheRetries();
    void listenPlanDecides_data();
    void listenPlanDecides();
    void eventsPortIsNotTaken();
    void firstViewerStartsPolling();
    void noFetchForChannelsNobodyWatches();
    void viewersShareOnePollSequence();
    void lastViewerLeavingStopsPolling();
    void viewerBackDuringLastFetch();
    void failuresArePacedBySecond();
    void placeholderExactlyTwice();
    void onlyPicturesAreBroadcast_data();
    void onlyPicturesAreBroadcast();
    void missingEntryGives500();
    void snapshots();
    void indexPagesAreServed();
    void connectionLeavesEveryChannelItOpened();
    void slowViewerGetsNewestPictureOnly();
    void stopClosesPortsAndReleasesPolling();
    void channelFiguresFollowViewersAndFrames();
    void resetAfterPipelinedRequestsLeavesNoViewer();
    void goneConnectionIsNotTakenOn();
    void headOpensNoStream();

private:
    void siteOnOnePort();

    FakeDvr *dvr = nullptr;
    quint16 videoPort = 0;
};

void TestVideoServer::init()
{
    dvr = new FakeDvr;
    videoPort = freePort();
    siteOnOnePort();
}

void TestVideoServer::cleanup()
{
    delete dvr;
    dvr = nullptr;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Hall (DVR 1) on the fake DVR: Lobby (form A, channels 1 and 2) and Gate
// (form B, profile 2) on one video port, Entrance (RTSP) on another.
void TestVideoServer::siteOnOnePort()
{
    setConfig({{1, "Hall", "127.0.0.1", "admin", "s3cret"}},
              {stream(10, "Lobby", 1, 0, {1, 2}, dvr->port(), videoPort),
               stream(12, "Gate", 1, 3, {1}, dvr->port(), videoPort, 2),
               stream(11, "Entrance", 1, 1, {3}, dvr->port(), videoPort + 1)});
}

void TestVideoServer::connectionBudget_data()
{
    QTest::addColumn<qint64>("fileLimit");
    QTest::addColumn<int>("servers");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("perServer");

    QTest::newRow("64 files, one port, one channel") << qint64(64) << 1 << 1 << 21;
    QTest::newRow("1024 files, two ports, 10 channels") << qint64(1024) << 2 << 10 << 477;
    QTest::newRow("plenty of files") << qint64(1048576) << 1 << 10 << 1000;
    QTest::newRow("no port") << qint64(64) << 0 << 3 << 1000;
    QTest::newRow("large limit capped") << (qint64(1) << 40) << 3 << 500 << 1000;
    QTest::newRow("too few files: one each") << qint64(32) << 2 << 4 << 1;
    QTest::newRow("negative channels count as none") << qint64(141) << 1 << -5 << 101;
}

void TestVideoServer::connectionBudget()
{
    QFETCH(qint64, fileLimit);
    QFETCH(int, servers);
    QFETCH(int, channels);
    QTEST(ConnectionBudget::perServer(fileLimit, servers, channels), "perServer");
    QVERIFY(ConnectionBudget::fileLimit() > ConnectionBudget::Reserve);
}

void TestVideoServer::buildsChannelsAndServers()
{
    const quint16 otherPort = freePort();
    setConfig({{1, "Hall", "127.0.0.1", "admin", "s3cret"}, {2, "Yard", "127.0.0.1", "", ""}},
              {stream(10, "Lobby", 1, 0, {1, 2}, dvr->port(), videoPort),
               stream(12, "Gate", 1, 3, {1}, dvr->port(), videoPort, 2),
               stream(13, "Side", 1, 3, {4}, dvr->port(), otherPort, 7),
               stream(11, "Entrance", 1, 1, {3}, dvr->port(), otherPort + 1),
               stream(20, "Orphan", 9, 0, {1}, dvr->port(), otherPort)});
    LogCapture log;
    VideoServer server;
    QSignalSpy started(&server, &VideoServer::serverStarted);
    server.start();

    // Two distinct ports, four MJPEG streams counted.
    QCOMPARE(started.size(), 2);
    QCOMPARE(QSet<quint16>({started.at(0).at(0).value<quint16>(), started.at(1).at(0).value<quint16>()}),
             QSet<quint16>({videoPort, otherPort}));
    QList<quint16> ports = server.ports();
    std::sort(ports.begin(), ports.end());
    QCOMPARE(ports, QList<quint16>({qMin(videoPort, otherPort), qMax(videoPort, otherPort)}));
    const int startAt = log.lines().indexOf("void VideoServer::start()");
    QVERIFY(startAt >= 0);
    QCOMPARE(log.lines().value(startAt + 1), QStringLiteral("\"  Created 4 mjpg server!\""));

    const QString base = QStringLiteral("http://127.0.0.1:%1/").arg(dvr->port());
    QCOMPARE(server.channels().size(), 4);
    QCOMPARE(server.channels().value(Lobby1).fetcher->url(), base + "snapshot0.jpg");
    QCOMPARE(server.channels().value(Lobby2).fetcher->url(), base + "snapshot1.jpg");
    QCOMPARE(server.channels().value({1, 12, 1}).fetcher->url(),
             base + "axis-cgi/jpg/image.cgi?camera=1&streamprofile=Bandwidth");
    QCOMPARE(server.channels().value({1, 13, 4}).fetcher->url(), base + "axis-cgi/jpg/image.cgi?camera=4");
    for (const ChannelEntry &entry : server.channels()) {
        QVERIFY(!entry.running);
        QVERIFY(!entry.timer->isActive());
        QVERIFY(entry.timer->isSingleShot());
        QCOMPARE(entry.errorCount, 0);
        QVERIFY(entry.clients.isEmpty());
    }
}

void TestVideoServer::portInUseIsReported()
{
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::Any, 0));
    setConfig({{1, "Hall", "127.0.0.1", "", ""}},
              {stream(10, "Lobby", 1, 0, {1}, dvr->port(), squatter.serverPort()),
               stream(11, "Gate", 1, 0, {1}, dvr->port(), videoPort)});
    VideoServer server;
    server.setListenRetryInterval(50);
    QSignalSpy started(&server, &VideoServer::serverStarted);
    QSignalSpy errors(&server, &VideoServer::error);
    server.start();
    QCOMPARE(errors.size(), 1);
    const quint16 taken = squatter.serverPort();
    QVERIFY2(errors.at(0).at(0).toString().startsWith(QStringLiteral("Port %1 cannot be bound (").arg(taken)),
             qPrintable(errors.at(0).at(0).toString()));
    QCOMPARE(started.size(), 1);
    QCOMPARE(started.at(0).at(0).value<quint16>(), videoPort);

    // The other port serves.
    Viewer viewer(videoPort, "/Hall/Gate/1");
    QVERIFY(viewer.waitForPictures(1));

    // Tried again and again, said once; bound as soon as it is let go.
    QTest::qWait(200);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(started.size(), 1);
    squatter.close();
    QVERIFY(waitUntil([&] { return started.size() == 2; }));
    QCOMPARE(started.at(1).at(0).value<quint16>(), taken);
    Viewer late(taken, "/Hall/Lobby/1");
    QVERIFY(late.waitForPictures(1));
    QCOMPARE(errors.size(), 1);
}

void TestVideoServer::stopEndsTheRetries()
{
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::Any, 0));
    setConfig({{1, "Hall", "127.0.0.1", "", ""}}, {stream(10, "Lobby", 1, 0, {1}, dvr->port(), squatter.serverPort())});
    VideoServer server;
    server.setListenRetryInterval(20);
    QSignalSpy started(&server, &VideoServer::serverStarted);
    server.start();
    server.stop();
    const quint16 port = squatter.serverPort();
    squatter.close();
    QTest::qWait(200);
    QVERIFY(started.isEmpty());
    // Nobody took the port after the stop.
    QVERIFY(squatter.listen(QHostAddress::Any, port));
}

void TestVideoServer::listenPlanDecides_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("onLoopback");
    QTest::addColumn<bool>("onOther");
    QTest::newRow("every address") << "" << true << true;
    QTest::newRow("127.0.0.1 only") << "127.0.0.1" << true << false;
    QTest::newRow("not an address: closed") << "lan0" << false << false;
}

// The plan the owner hands over is where the video ports listen; one that
// is not open keeps them closed, with no retry behind them.
void TestVideoServer::listenPlanDecides()
{
    QFETCH(QString, address);
    QFETCH(bool, onLoopback);
    QFETCH(bool, onOther);
    setConfig({{1, "Hall", "127.0.0.1", "", ""}}, {stream(10, "Lobby", 1, 0, {1}, dvr->port(), videoPort)});
    VideoServer server;
    server.setListenRetryInterval(20);
    server.setListenPlan(ListenPlan(ListenAddress::parse(address), TlsFiles()));
    QSignalSpy started(&server, &VideoServer::serverStarted);
    server.start();
    QCOMPARE(server.ports(), QList<quint16>{videoPort});
    QTest::qWait(100);
    QCOMPARE(started.size(), onLoopback ? 1 : 0);
    const auto reachable = [&](const char *host) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress(QString::fromLatin1(host)), videoPort);
        return socket.waitForConnected(2000);
    };
    QCOMPARE(reachable("127.0.0.1"), onLoopback);
    // Linux answers all of 127/8 on loopback.
    QCOMPARE(reachable("127.0.0.2"), onOther);
}

void TestVideoServer::eventsPortIsNotTaken()
{
    // Lobby and Gate were pushed onto the events port: it stays the events
    // server's, said once, and the channels are still served on the others.
    const quint16 otherPort = freePort();
    setConfig({{1, "Hall", "127.0.0.1", "", ""}},
              {stream(10, "Lobby", 1, 0, {1}, dvr->port(), videoPort),
               stream(12, "Gate", 1, 3, {1}, dvr->port(), videoPort),
               stream(13, "Yard", 1, 0, {2}, dvr->port(), otherPort)});
    Config::instance().eventPort = videoPort;
    auto restore = qScopeGuard([] { Config::instance().eventPort = 0; });
    VideoServer server;
    QSignalSpy started(&server, &VideoServer::serverStarted);
    QSignalSpy errors(&server, &VideoServer::error);
    server.start();
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("Video port %1 is the events port: not opened").arg(videoPort));
    QCOMPARE(server.ports(), QList<quint16>{otherPort});
    QCOMPARE(started.size(), 1);
    QCOMPARE(started.at(0).at(0).value<quint16>(), otherPort);
    QCOMPARE(server.channels().size(), 3);
}

void TestVideoServer::firstViewerStartsPolling()
{
    VideoServer server;
    server.start();
    const qint64 openedAt = dvr->now();
    Viewer viewer(videoPort, "/Hall/Lobby/2");
    QVERIFY(waitUntil([&] { viewer.pump(); return viewer.data.size() >= 132; }));
    QCOMPARE(viewer.data.left(132), MjpegFormat::streamHeader());
    QVERIFY(server.channels().value(Lobby2).running);
    QVERIFY(!server.channels().value(Lobby1).running);

    QVERIFY(viewer.waitForPictures(3));
    // The first fetch waits one poll interval after the request.
    const qint64 firstFetch = dvr->requests.first().at - openedAt;
    QVERIFY2(firstFetch >= 190, qPrintable(QString::number(firstFetch)));
    QCOMPARE(viewer.pictures.mid(0, 3), QList<QByteArray>({dvr->picture(1), dvr->picture(2), dvr->picture(3)}));
    QCOMPARE(dvr->requests.first().target, QByteArray("/snapshot1.jpg"));
    QCOMPARE(dvr->requests.first().authorization, "Basic " + QByteArray("admin:s3cret").toBase64());
    // 200 ms between the end of one fetch and the start of the next.
    for (int i = 1; i < 3; ++i)
        QVERIFY2(dvr->requests.at(i).at - dvr->requests.at(i - 1).at >= 190, qPrintable(QString::number(i)));
}

void TestVideoServer::noFetchForChannelsNobodyWatches()
{
    VideoServer server;
    server.start();
    Viewer viewer(videoPort, "/Hall/Lobby/1");
    QVERIFY(viewer.waitForPictures(3));
    // Only the watched channel was asked for; its neighbours were not.
    QCOMPARE(dvr->count("/snapshot0.jpg"), dvr->requests.size());
    QCOMPARE(dvr->count("/snapshot1.jpg"), 0);
    QCOMPARE(dvr->count("/axis-cgi/jpg/image.cgi?camera=1&streamprofile=Bandwidth"), 0);
}

void TestVideoServer::viewersShareOnePollSequence()
{
    VideoServer server;
    server.setIntervals(20, 20);
    server.start();
    Viewer first(videoPort, "/Hall/Lobby/1");
    QVERIFY(first.waitForPictures(2));
    const QTimer *timer = server.channels().value(Lobby1).timer;
    Viewer second(videoPort, "/1/10/1");
    QVERIFY(second.waitForPictures(5));
    QVERIFY(first.waitForPictures(first.pictures.size() + 1));
    QCOMPARE(server.channels().value(Lobby1).clients.size(), 2);
    QCOMPARE(server.channels().value(Lobby1).timer, timer);

    // One sequence of fetches: the second viewer sees a tail of what the
    // first one saw, never a picture of its own, and the DVR never had two
    // snapshot requests out at once.
    const int from = first.pictures.indexOf(second.pictures.first());
    QVERIFY(from > 0);
    QCOMPARE(second.pictures.mid(0, 4), first.pictures.mid(from, 4));
    QCOMPARE(dvr->maxInFlight, 1);
    QCOMPARE(dvr->count("/snapshot0.jpg"), dvr->requests.size());
}

void TestVideoServer::lastViewerLeavingStopsPolling()
{
    LogCapture log;
    VideoServer server;
    server.setIntervals(20, 20);
    server.start();
    auto *first = new Viewer(videoPort, "/Hall/Lobby/1");
    Viewer second(videoPort, "/Hall/Lobby/1");
    QVERIFY(first->waitForPictures(2));
    QVERIFY(second.waitForPictures(2));
    QCOMPARE(server.viewerCount(), 2);

    const int firstSaw = first->pictures.size();
    delete first;
    QVERIFY(waitUntil([&] { return server.viewerCount() == 1; }));
    QCOMPARE(viewersLeft(log).size(), 1);
    QVERIFY(viewersLeft(log).first().first >= firstSaw);
    QCOMPARE(viewersLeft(log).first().second, 0);
    const int before = second.pictures.size();
    QVERIFY(second.waitForPictures(before + 3));
    QVERIFY(server.channels().value(Lobby1).running);

    second.socket.abort();
    QVERIFY(waitUntil([&] { return server.viewerCount() == 0; }));
    QVERIFY(waitUntil([&] { return !server.channels().value(Lobby1).running; }));
    QVERIFY(waitUntil([&] { return server.channels().value(Lobby1).fetcher->pendingCount() == 0; }));
    QVERIFY(!server.channels().value(Lobby1).timer->isActive());
    const int requests = dvr->requests.size();
    QTest::qWait(200);  // ten poll intervals: nothing more is asked for
    QCOMPARE(dvr->requests.size(), requests);
    QVERIFY(server.channels().value(Lobby1).clients.isEmpty());
}

void TestVideoServer::viewerBackDuringLastFetch()
{
    // A fetch is out when the only viewer leaves and a new one comes: the
    // channel goes on with one fetch at a time.
    VideoServer server;
    server.setIntervals(20, 20);
    server.start();
    dvr->mode = FakeDvr::Hang;
    auto *first = new Viewer(videoPort, "/Hall/Lobby/1");
    QVERIFY(waitUntil([&] { return dvr->requests.size() == 1; }));
    delete first;
    QVERIFY(waitUntil([&] { return !server.channels().value(Lobby1).running; }));
    Viewer second(videoPort, "/Hall/Lobby/1");
    QVERIFY(waitUntil([&] { return server.channels().value(Lobby1).running; }));
    QTest::qWait(100);  // five poll intervals: the timer fires, no second fetch goes out
    QCOMPARE(dvr->requests.size(), 1);
    QCOMPARE(server.channels().value(Lobby1).fetcher->pendingCount(), 1);
}

void TestVideoServer::failuresArePacedBySecond()
{
    dvr->mode = FakeDvr::Fail;
    VideoServer server;
    server.start();
    Viewer viewer(videoPort, "/Hall/Lobby/1");
    QVERIFY(waitUntil([&] { return dvr->requests.size() >= 3; }, 5000));
    QCOMPARE(server.channels().value(Lobby1).timer->interval(), VideoServer::RetryInterval);
    for (int i = 1; i < 3; ++i) {
        const qint64 gap = dvr->requests.at(i).at - dvr->requests.at(i - 1).at;
        QVERIFY2(gap >= 950 && gap < 2000, qPrintable(QString::number(gap)));
    }
    // Back to the short interval after a success.
    dvr->mode = FakeDvr::Ok;
    QVERIFY(viewer.waitForPictures(1, 5000));
    QVERIFY(waitUntil([&] { return server.channels().value(Lobby1).timer->interval() == VideoServer::PollInterval; }));
}

void TestVideoServer::placeholderExactlyTwice()
{
    QFile file(QStringLiteral(KORVA_SOURCE_DIR "/resources/images/loading.jpg"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray loading = file.readAll();
    QVERIFY(loading.startsWith("\xff\xd8") && loading.endsWith("\xff\xd9"));
    QVERIFY(loading.size() < 16 * 1024);

    dvr->mode = FakeDvr::Fail;
    VideoServer server;
    server.setIntervals(10, 10);
    server.start();
    Viewer viewer(videoPort, "/Hall/Lobby/1");
    QVERIFY(waitUntil([&] { return server.channels().value(Lobby1).errorCount >= 12; }));
    viewer.pump();
    QCOMPARE(viewer.pictures, QList<QByteArray>({loading, loading}));

    // Pictures again once the DVR answers; a later outage sends no
    // placeholder: the count is never reset.
    dvr->mode = FakeDvr::Ok;
    QVERIFY(viewer.waitForPictures(4));
    QVERIFY(!viewer.pictures.mid(2).contains(loading));
    dvr->mode = FakeDvr::Fail;
    const int errors = server.channels().value(Lobby1).errorCount;
    QVERIFY(waitUntil([&] { return server.channels().value(Lobby1).errorCount >= errors + 8; }));
    viewer.pump();
    QCOMPARE(viewer.pictures.count(loading), 2);
}

void TestVideoServer::onlyPicturesAreBroadcast_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("reason");
    QTest::newRow("redirect") << int(FakeDvr::Redirect) << "HTTP status 302";
    QTest::newRow("empty body") << int(FakeDvr::Empty) << "empty reply";
    QTest::newRow("HTML page with 200") << int(FakeDvr::Html) << "reply is not a JPEG picture";
    QTest::newRow("500") << int(FakeDvr::Fail) << "";
}

// Whatever a DVR answers that is not a JPEG picture is a failed fetch: no
// viewer gets it, the placeholder follows as for a DVR that is down, and
// the log says once that the channel fails and once that it is back.
void TestVideoServer::onlyPicturesAreBroadcast()
{
    QFETCH(int, mode);
    QFETCH(QString, reason);
    QFile file(QStringLiteral(KORVA_SOURCE_DIR "/resources/images/loading.jpg"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray loading = file.readAll();

    LogCapture log;
    VideoServer server;
    server.setIntervals(10, 10);
    server.start();
    Viewer viewer(videoPort, "/Hall/Lobby/1");
    QVERIFY(viewer.waitForPictures(2));
    dvr->mode = FakeDvr::Mode(mode);
    QVERIFY(waitUntil([&] { return server.channels().value(Lobby1).errorCount >= 10; }));
    dvr->mode = FakeDvr::Ok;
    QVERIFY(waitUntil([&] { viewer.pump(); return viewer.pictures.size() >= 6 && viewer.pictures.last() != loading; }));

    // Pictures, the placeholder twice, pictures: nothing else.
    for (const QByteArray &picture : qAsConst(viewer.pictures)) {
        if (picture != loading)
            QCOMPARE(picture, dvr->picture(FakeDvr::number(picture)));
    }
    QCOMPARE(viewer.pictures.count(loading), 2);
    const QString channel = QStringLiteral("\"  DVR(1) stream(10) channel(1): ");
    const QStringList failing = log.lines().filter(channel + "no pictures: ");
    QCOMPARE(failing.size(), 1);
    QVERIFY2(failing.first().contains(reason), qPrintable(failing.first()));
    QVERIFY(!failing.first().contains("s3cret"));
    QCOMPARE(log.lines().filter(channel + "pictures again\"").size(), 1);
}

namespace {
// One GET; the reply read whole (head and the body its length announces).
QByteArray getOnce(QTcpSocket &socket, quint16 port, const QByteArray &path)
{
    if (socket.state() != QAbstractSocket::ConnectedState) {
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(5000))
            return {};
    }
    socket.write("GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n");
    QByteArray reply;
    waitUntil([&] {
        reply += socket.readAll();
        const int end = reply.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        const QRegularExpression length(QStringLiteral("(?im)^content-length: *(\\d+)"));
        return reply.size() >= end + 4 + length.match(QString::fromLatin1(reply.left(end))).captured(1).toInt();
    });
    return reply;
}
QByteArray bodyOf(const QByteArray &reply)
{
    const int end = reply.indexOf("\r\n\r\n");
    const QRegularExpression length(QStringLiteral("(?im)^content-length: *(\\d+)"));
    return reply.mid(end + 4, length.match(QString::fromLatin1(reply.left(end))).captured(1).toInt());
}
} // namespace

// A channel's single picture: the next one fetched when nobody watches (one
// DVR request, then the channel stays polled for a while as for a viewer),
// the newest one at once while it is fresh, an error status when the DVR
// fails; any other fourth path segment still opens the stream.
void TestVideoServer::snapshots()
{
    VideoServer server;
    server.start();

    QTcpSocket first;
    const QByteArray next = getOnce(first, videoPort, "/Hall/Lobby/1/snapshot.jpg");
    QVERIFY2(next.startsWith("HTTP/1.1 200 OK\r\n"), next.left(200).constData());
    for (const QByteArray &header : {QByteArray("Content-Type: image/jpeg\r\n"), QByteArray("Cache-Control: no-cache\r\n"),
                                     QByteArray("Access-Control-Allow-Origin: *\r\n")})
        QVERIFY2(next.contains(header), header.constData());
    QCOMPARE(bodyOf(next), dvr->picture(1));
    QCOMPARE(dvr->requests.size(), 1);
    QVERIFY(server.channels().value(Lobby1).running);

    // Polled on after the request, as for a viewer; a viewer's fresh picture
    // is the snapshot.
    Viewer viewer(videoPort, "/Hall/Lobby/1");
    QVERIFY(viewer.waitForPictures(2));
    QTcpSocket second;
    const QByteArray fresh = getOnce(second, videoPort, "/Hall/Lobby/1/snapshot.jpg");
    QVERIFY2(fresh.startsWith("HTTP/1.1 200 "), fresh.left(200).constData());
    QVERIFY(fresh.contains("Access-Control-Allow-Origin: *\r\n"));
    const QByteArray picture = bodyOf(fresh);
    QVERIFY(waitUntil([&] { viewer.pump(); return viewer.pictures.contains(picture); }));
    QCOMPARE(viewer.pictures.count(picture), 1);
    QVERIFY(fresh.contains("Connection: close\r\n"));

    // Without viewers the channel goes idle once the hold has passed.
    viewer.socket.abort();
    QVERIFY(waitUntil([&] { return server.viewerCount() == 0; }));
    QVERIFY(waitUntil([&] { return !server.channels().value(Lobby1).running; }, VideoServer::SnapshotHold + 3000));

    // A failing DVR: an error status, in time.
    dvr->mode = FakeDvr::Fail;
    QTcpSocket failing;
    const QByteArray error = getOnce(failing, videoPort, "/Hall/Lobby/2/snapshot.jpg");
    QVERIFY2(error.startsWith("HTTP/1.1 502 "), error.left(200).constData());

    // Any other fourth segment: the stream, as before.
    dvr->mode = FakeDvr::Ok;
    Viewer other(videoPort, "/Hall/Lobby/1/other.jpg");
    QVERIFY(other.waitForPictures(1));
}

void TestVideoServer::missingEntryGives500()
{
    VideoServer server;
    server.start();
    // The router reads the configuration at every request; a channel added
    // after start() has no polling entry.
    Config::instance().streams[10].channels.append(3);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, videoPort);
    socket.write("GET /Hall/Lobby/3 HTTP/1.1\r\n\r\n");
    QByteArray reply;
    QVERIFY(waitUntil([&] { reply += socket.readAll(); return reply.endsWith("\r\n\r\n\r\n"); }));
    QVERIFY2(reply.startsWith("HTTP/1.1 500 \r\n"), reply.constData());
    QVERIFY(reply.contains("Content-Length: 2\r\n"));
    QVERIFY(!server.channels().contains({1, 10, 3}));
}

void TestVideoServer::indexPagesAreServed()
{
    VideoServer server;
    server.start();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, videoPort);
    socket.write("GET /Hall/Entrance HTTP/1.1\r\n\r\n");
    QByteArray reply;
    QVERIFY(waitUntil([&] { reply += socket.readAll(); return reply.endsWith("Not a mjpg stream!\r\n"); }));
    QVERIFY2(reply.startsWith("HTTP/1.1 404 Not found !\r\n"), reply.constData());
    QVERIFY(reply.contains("Content-Length: 20\r\n"));
    QVERIFY(!reply.toLower().contains("content-type"));
    QVERIFY(dvr->requests.isEmpty());
}

void TestVideoServer::connectionLeavesEveryChannelItOpened()
{
    TestableVideoServer server;
    server.setIntervals(20, 20);
    server.start();

    // One connection opening two channels, one after the other.
    QTcpServer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, 0));
    QTcpSocket remote;
    remote.connectToHost(QHostAddress::LocalHost, peer.serverPort());
    QVERIFY(peer.waitForNewConnection(5000));
    QTcpSocket *socket = peer.nextPendingConnection();
    QtHttpServer http;
    auto *client = new QtHttpClientWrapper(socket, &http);
    for (const QByteArray &path : {QByteArray("/Hall/Lobby/1"), QByteArray("/Hall/Lobby/2")}) {
        auto *request = new QtHttpRequest(client, &http);
        request->setUrl(QUrl(QString::fromLatin1(path)));
        QtHttpReply reply(&http);
        server.onRequestNeedsReply(request, &reply);
        QVERIFY(reply.useBoundary());
    }
    QVERIFY(server.channels().value(Lobby1).clients.contains(client));
    QVERIFY(server.channels().value(Lobby2).clients.contains(client));
    QVERIFY(waitUntil([&] { return dvr->count("/snapshot0.jpg") >= 2 && dvr->count("/snapshot1.jpg") >= 2; }));

    server.onClientDisconnected(client->guid());
    delete client;  // a connection that is gone is never written to again
    QVERIFY(server.channels().value(Lobby1).clients.isEmpty());
    QVERIFY(server.channels().value(Lobby2).clients.isEmpty());
    QVERIFY(!server.channels().value(Lobby1).running);
    QVERIFY(!server.channels().value(Lobby2).running);
    QVERIFY(waitUntil([&] {
        return server.channels().value(Lobby1).fetcher->pendingCount() == 0
            && server.channels().value(Lobby2).fetcher->pendingCount() == 0;
    }));
    const int requests = dvr->requests.size();
    QTest::qWait(100);
    QCOMPARE(dvr->requests.size(), requests);
}

void TestVideoServer::slowViewerGetsNewestPictureOnly()
{
    // 1 MiB pictures and a viewer that reads nothing: the other viewer goes
    // on at full rate, and the slow one, once it reads, gets a few pictures
    // rather than the backlog of all of them.
    dvr->padding = 1024 * 1024;
    LogCapture log;
    VideoServer server;
    server.setIntervals(5, 5);
    server.start();
    Viewer slow(videoPort, "/Hall/Lobby/1", false);
    Viewer fast(videoPort, "/Hall/Lobby/1");
    QVERIFY(waitUntil([&] { return server.viewerCount() == 2; }));
    QVERIFY(fast.waitForPictures(40, 30000));
    const int fastCount = fast.pictures.size();
    const QByteArray newest = fast.pictures.last();

    const int newestNumber = FakeDvr::number(fast.pictures.last());
    QVERIFY(newestNumber >= fastCount);

    slow.socket.setReadBufferSize(0);
    QVERIFY(waitUntil([&] {
        slow.pump();
        return !slow.pictures.isEmpty() && FakeDvr::number(slow.pictures.last()) >= newestNumber;
    }, 20000));
    // Whole pictures of the one sequence, in order, most of them skipped.
    int last = 0;
    int upToNewest = 0;
    for (const QByteArray &picture : qAsConst(slow.pictures)) {
        const int number = FakeDvr::number(picture);
        QVERIFY(number > last);
        QCOMPARE(picture, dvr->picture(number));
        last = number;
        upToNewest += number <= newestNumber ? 1 : 0;
    }
    QVERIFY2(upToNewest < fastCount / 2, qPrintable(QStringLiteral("%1 of %2").arg(upToNewest).arg(fastCount)));

    // The server counted what it skipped for the slow viewer.
    slow.socket.abort();
    QVERIFY(waitUntil([&] { return viewersLeft(log).size() == 1; }));
    QVERIFY2(viewersLeft(log).first().second >= fastCount / 2, qPrintable(log.lines().join('\n').right(300)));
}

void TestVideoServer::stopClosesPortsAndReleasesPolling()
{
    const quint16 otherPort = freePort();
    setConfig({{1, "Hall", "127.0.0.1", "", ""}},
              {stream(10, "Lobby", 1, 0, {1, 2}, dvr->port(), videoPort),
               stream(12, "Gate", 1, 3, {1}, dvr->port(), otherPort)});
    LogCapture log;
    VideoServer server;
    server.setIntervals(20, 20);
    QSignalSpy stopped(&server, &VideoServer::serverStopped);
    server.start();
    Viewer watching(videoPort, "/Hall/Lobby/1");
    QVERIFY(watching.waitForPictures(1));
    dvr->mode = FakeDvr::Hang;  // a fetch is out when the server stops
    QVERIFY(waitUntil([&] { return server.channels().value(Lobby1).fetcher->pendingCount() == 1; }));

    QList<QPointer<QObject>> polling;
    for (const ChannelEntry &entry : server.channels())
        polling << QPointer<QObject>(entry.timer) << QPointer<QObject>(entry.fetcher);
    QCOMPARE(polling.size(), 6);

    const auto figures = Metrics::instance().videoChannel("Hall", "Lobby", 1);
    QCOMPARE(figures->viewers(), 1);
    server.stop();
    QCOMPARE(figures->viewers(), 0);
    QCOMPARE(stopped.size(), 2);
    QVERIFY(server.channels().isEmpty());
    QVERIFY(server.ports().isEmpty());
    QCOMPARE(server.viewerCount(), 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (const QPointer<QObject> &object : polling)
        QVERIFY(object.isNull());
    QVERIFY(!log.contains("m_dvrChannels not found"));

    // Both ports are closed, and so is the viewer's connection.
    QVERIFY(waitUntil([&] { return watching.socket.state() == QAbstractSocket::UnconnectedState; }));
    for (const quint16 port : {videoPort, otherPort}) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(!probe.waitForConnected(2000));
    }
    server.stop();  // a second stop does nothing
    QCOMPARE(stopped.size(), 2);
}

void TestVideoServer::channelFiguresFollowViewersAndFrames()
{
    // Big pictures and a viewer that reads nothing: some pictures are skipped.
    dvr->padding = 1024 * 1024;
    LogCapture log;
    VideoServer server;
    server.setIntervals(5, 5);
    server.start();
    const QSharedPointer<const VideoChannelMetrics> lobby = Metrics::instance().videoChannel("Hall", "Lobby", 1);
    const quint64 sentBefore = lobby->framesSent(), skippedBefore = lobby->framesSkipped();
    const quint64 fetchesBefore = lobby->fetchesOk(), failuresBefore = lobby->fetchesFailed();
    Viewer slow(videoPort, "/Hall/Lobby/1", false);
    Viewer fast(videoPort, "/Hall/Lobby/1");
    QVERIFY(waitUntil([&] { return lobby->viewers() == 2; }));
    QVERIFY(fast.waitForPictures(30, 30000));
    QVERIFY(lobby->fetchesOk() >= fetchesBefore + 30);
    QCOMPARE(lobby->fetchesFailed(), failuresBefore);
    QVERIFY(lobby->lastFrameMs() > 0);

    // The DVR stops answering: no picture is fetched any more. The slow
    // viewer reads again and takes the picture that waited for it, written
    // with no new picture to report it along with.
    dvr->mode = FakeDvr::Hang;
    QVERIFY(waitUntil([&] { return dvr->inFlight == 1; }));
    // Every request but the hung one was answered and sent to both viewers.
    const int newest = dvr->requests.size() - 1;
    QVERIFY(waitUntil([&] {
        fast.pump();
        return FakeDvr::number(fast.pictures.last()) == newest;
    }));
    slow.socket.setReadBufferSize(0);
    QVERIFY(waitUntil([&] {
        slow.pump();
        return !slow.pictures.isEmpty() && FakeDvr::number(slow.pictures.last()) == newest;
    }, 20000));

    slow.socket.abort();
    QVERIFY(waitUntil([&] { return lobby->viewers() == 1; }));
    fast.socket.abort();
    QVERIFY(waitUntil([&] { return lobby->viewers() == 0; }));
    // Exactly what each connection wrote and skipped, as it reported on leaving.
    QVERIFY(waitUntil([&] { return viewersLeft(log).size() == 2; }));
    quint64 sent = 0, skipped = 0;
    for (const auto &counts : viewersLeft(log)) {
        sent += quint64(counts.first);
        skipped += quint64(counts.second);
    }
    QVERIFY(skipped > 0);
    QCOMPARE(lobby->framesSent() - sentBefore, sent);
    QCOMPARE(lobby->framesSkipped() - skippedBefore, skipped);
    QCOMPARE(Metrics::instance().videoChannel("Hall", "Lobby", 2)->viewers(), 0);
}

void TestVideoServer::resetAfterPipelinedRequestsLeavesNoViewer()
{
    // An index page and a channel in one segment, then a reset: writing the
    // page meets the reset. The channel must not keep a viewer whose
    // connection has gone (its next picture would go to freed memory).
    LogCapture log;
    VideoServer server;
    server.setIntervals(10, 10);
    server.start();
    for (int round = 0; round < 5; ++round) {
        RawTestClient client;
        QVERIFY(client.connectTo(videoPort));
        QVERIFY(client.send("GET / HTTP/1.1\r\n\r\nGET /Hall/Lobby/1 HTTP/1.1\r\n\r\n"));
        client.reset();
        QVERIFY(waitUntil([&] { return server.viewerCount() == 0; }));
    }
    // A real viewer afterwards: every picture goes to it alone.
    Viewer viewer(videoPort, "/Hall/Lobby/1");
    QVERIFY(viewer.waitForPictures(5));
    QCOMPARE(server.viewerCount(), 1);
    QCOMPARE(server.channels().value(Lobby1).clients.size(), 1);
    QVERIFY(viewersLeft(log).isEmpty());
}

void TestVideoServer::goneConnectionIsNotTakenOn()
{
    // A request whose connection has already gone (the server reported it)
    // is not taken on as a viewer, whoever dispatches it.
    TestableVideoServer server;
    server.start();
    QTcpServer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, 0));
    QTcpSocket remote;
    remote.connectToHost(QHostAddress::LocalHost, peer.serverPort());
    QVERIFY(peer.waitForNewConnection(5000));
    QTcpSocket *socket = peer.nextPendingConnection();
    QtHttpServer http;
    auto *client = new QtHttpClientWrapper(socket, &http);
    QVERIFY(client->isConnected());
    socket->abort();
    QVERIFY(!client->isConnected());
    auto *request = new QtHttpRequest(client, &http);
    request->setUrl(QUrl(QStringLiteral("/Hall/Lobby/1")));
    QtHttpReply reply(&http);
    server.onRequestNeedsReply(request, &reply);
    QVERIFY(!reply.useBoundary());
    QCOMPARE(server.viewerCount(), 0);
    QVERIFY(server.channels().value(Lobby1).clients.isEmpty());
    QVERIFY(!server.channels().value(Lobby1).running);
    delete client;
}

void TestVideoServer::headOpensNoStream()
{
    VideoServer server;
    server.setIntervals(10, 10);
    server.start();
    RawTestClient client;
    QVERIFY(client.connectTo(videoPort));
    // HEAD of a channel's picture, of the channel, of a page, then GET of
    // the same page.
    QVERIFY(client.send("HEAD /Hall/Lobby/1/snapshot.jpg HTTP/1.1\r\n\r\nHEAD /Hall/Lobby/1 HTTP/1.1\r\n\r\n"
                        "HEAD /Hall/Entrance HTTP/1.1\r\n\r\nGET /Hall/Entrance HTTP/1.1\r\n\r\n"));
    QVERIFY(waitUntil([&] {
        client.readAvailable();
        return client.received().endsWith("Not a mjpg stream!\r\n");
    }));
    // No picture is known yet: its length is left out.
    const QByteArray pictureHead = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nCache-Control: no-cache\r\n"
                                   "Access-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
    QVERIFY2(client.received().startsWith(pictureHead), client.received().left(300).constData());
    const QByteArray received = client.received().mid(pictureHead.size());
    // The stream's head alone, as GET gets it.
    QVERIFY(received.startsWith(MjpegFormat::streamHeader()));
    const QByteArray pages = received.mid(MjpegFormat::streamHeader().size());
    const int second = pages.indexOf("HTTP/1.1 404 Not found !", 1);
    QVERIFY(pages.startsWith("HTTP/1.1 404 Not found !\r\n") && second > 0);
    const QByteArray headReply = pages.left(second);
    QVERIFY(headReply.endsWith("\r\n\r\n"));
    QVERIFY(headReply.contains("\r\nContent-Length: 20\r\n"));
    QVERIFY(pages.mid(second).contains("\r\nContent-Length: 20\r\n"));
    // No viewer, no polling, and the connection goes on.
    QTest::qWait(50);  // five poll intervals
    QCOMPARE(server.viewerCount(), 0);
    QVERIFY(!server.channels().value(Lobby1).running);
    QVERIFY(dvr->requests.isEmpty());
    QVERIFY(client.isOpen() && !client.peerClosed());
}

QTEST_GUILESS_MAIN(TestVideoServer)
#include "tst_videoserver.moc"
