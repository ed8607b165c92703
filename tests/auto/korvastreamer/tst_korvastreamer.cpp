// GStreamer first: GLib's headers use "signals" as a name, which Qt's
// keyword macros would rewrite.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include "Backoff.h"
#include "MountPath.h"
#include "RelayServer.h"
#include "RtpCaps.h"
#include "RtspUrl.h"
#include "SourceSession.h"
#include "IpcEndpoint.h"
#include "IpcFolder.h"
#include "StreamerLink.h"
#include "zmqIPC_Master.h"

#include "DvrSimProcess.h"
#include "LogCapture.h"
#include "TestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <memory>
#include <vector>

using TestSupport::freePort;
using TestSupport::LogCapture;
using TestSupport::waitUntil;

class tst_KorvaStreamer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void parse_data();
    void parse();
    void masked_data();
    void masked();
    void urlFields_data();
    void urlFields();
    void mountPath_data();
    void mountPath();
    void backoff();
    void rtpCaps();
    void conversationWithTheService();

    // The relay against korva-dvr-sim, with ffmpeg as the client.
    void oneSourceSessionPerUrl();
    void sourceClosedAfterTheLastClient();
    void manyClientsAtOnce();
    void slowClientDoesNotStallOthers();
    void refusingSource();
    void silentSource();
    void noPasswordInRepliesOrLogs();
};

void tst_KorvaStreamer::initTestCase()
{
    gst_init(nullptr, nullptr);
    qRegisterMetaType<QList<StreamerLink::Source>>("QList<StreamerLink::Source>");
}

void tst_KorvaStreamer::parse_data()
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

void tst_KorvaStreamer::parse()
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

void tst_KorvaStreamer::masked_data()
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

void tst_KorvaStreamer::masked()
{
    QFETCH(QString, url);
    QFETCH(QString, expected);
    QCOMPARE(RtspUrl::masked(url), expected);
}

void tst_KorvaStreamer::urlFields_data()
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

void tst_KorvaStreamer::urlFields()
{
    QFETCH(QString, message);
    const StreamerLink::Source source = StreamerLink::parseUrlFields(message.split(QLatin1Char('$')));
    QTEST(source.first, "url");
    QTEST(source.second, "name");
}

void tst_KorvaStreamer::mountPath_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("path");
    QTest::newRow("plain") << "Hall/Entrance/1" << "/Hall/Entrance/1";
    QTest::newRow("space") << "Hall/Front door/1" << "/Hall/Front%20door/1";
    QTest::newRow("unreserved kept") << "A-b_c.d~e/S/2" << "/A-b_c.d~e/S/2";
    QTest::newRow("reserved") << "a?b#c/%&=/+;" << "/a%3Fb%23c/%25%26%3D/%2B%3B";
    QTest::newRow("utf-8") << QString::fromUtf8("Zürich/Tor/3") << "/Z%C3%BCrich/Tor/3";
    QTest::newRow("slash in a name splits") << "Hall/Back/Yard/4" << "/Hall/Back/Yard/4";
    QTest::newRow("empty dvr") << "/Front/1" << "//Front/1";
}

void tst_KorvaStreamer::mountPath()
{
    QFETCH(QString, name);
    QFETCH(QString, path);
    QCOMPARE(MountPath::fromDisplayName(name), path);
}

void tst_KorvaStreamer::backoff()
{
    Backoff backoff;
    QVERIFY(backoff.allows(0));
    QList<qint64> delays;
    qint64 now = 1000;
    for (int i = 0; i < 8; ++i) {
        backoff.failed(now);
        delays.append(backoff.lastDelayMs());
        QVERIFY(!backoff.allows(now + backoff.lastDelayMs() - 1));
        QVERIFY(backoff.allows(now + backoff.lastDelayMs()));
        now += backoff.lastDelayMs();
    }
    QCOMPARE(delays, (QList<qint64>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
    backoff.succeeded();
    QVERIFY(backoff.allows(now));
    backoff.failed(now);
    QCOMPARE(backoff.lastDelayMs(), qint64(1000));
}

void tst_KorvaStreamer::rtpCaps()
{
    GstCaps *camera = gst_caps_from_string(
        "application/x-rtp, media=(string)video, payload=(int)96, clock-rate=(int)90000, "
        "encoding-name=(string)H264, packetization-mode=(string)1, profile-level-id=(string)42c01f, "
        "sprop-parameter-sets=(string)\"Z0LAH9kAUAW7ARAAAAMAEAAAAwPA8UKZIA\\=\\=\\,aMuMsg\\=\\=\", "
        "a-framerate=(string)15, x-dimensions=(string)\"1280\\,720\", a-tool=(string)GStreamer, "
        "ssrc=(uint)1234, clock-base=(uint)42, seqnum-base=(uint)7, npt-start=(guint64)0, "
        "play-speed=(double)1, play-scale=(double)1, onvif-mode=(boolean)false");
    QVERIFY(camera);
    GstCaps *clients = RtpCaps::forClients(camera);
    gchar *text = gst_caps_to_string(clients);
    const QString got = QString::fromUtf8(text);
    g_free(text);
    for (const char *kept : {"media=(string)video", "payload=(int)96", "clock-rate=(int)90000", "encoding-name=(string)H264",
                             "packetization-mode", "profile-level-id", "sprop-parameter-sets"})
        QVERIFY2(got.contains(QLatin1String(kept)), qPrintable(got));
    for (const char *dropped : {"a-framerate", "x-dimensions", "a-tool", "ssrc", "clock-base", "seqnum-base", "npt-start",
                                "play-speed", "play-scale", "onvif-mode"})
        QVERIFY2(!got.contains(QLatin1String(dropped)), qPrintable(got));
    gst_caps_unref(clients);
    gst_caps_unref(camera);

    GstCaps *empty = gst_caps_new_empty();
    GstCaps *none = RtpCaps::forClients(empty);
    QVERIFY(gst_caps_is_empty(none));
    gst_caps_unref(none);
    gst_caps_unref(empty);
}

void tst_KorvaStreamer::conversationWithTheService()
{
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

    StreamerLink link(endpoint, QStringLiteral("8554"));
    link.setPingInterval(50);
    QSignalSpy received(&link, &StreamerLink::sourcesReceived);
    QSignalSpy killed(&link, &StreamerLink::killed);
    QVERIFY(link.start());

    QVERIFY(waitUntil([&] { return !heard.isEmpty(); }));
    QCOMPARE(heard.first(), (QPair<QString, QString>{"8554", QStringLiteral("reset$Cadmill$%1").arg(CADMILL_VERSION)}));
    QVERIFY(waitUntil([&] { return heard.count({"8554", "ping"}) >= 2; }));

    hub.send(QStringLiteral("8554"), QStringLiteral("url$rtsp://admin:s3cret@127.0.0.1:554/axis-media/media.amp?camera=1$Hall/Front/1"));
    hub.send(QStringLiteral("8554"), QStringLiteral("url$rtsp://admin:s$cret@127.0.0.1:554/1/h264major$Hall/Back/1"));
    hub.send(QStringLiteral("8554"), QStringLiteral("streaming"));
    QVERIFY(received.wait(5000));
    const auto sources = received.at(0).at(0).value<QList<StreamerLink::Source>>();
    QCOMPARE(sources.size(), 2);
    QCOMPARE(sources.at(0), (StreamerLink::Source{"rtsp://admin:s3cret@127.0.0.1:554/axis-media/media.amp?camera=1", "Hall/Front/1"}));
    QCOMPARE(sources.at(1), (StreamerLink::Source{"rtsp://admin:s$cret@127.0.0.1:554/1/h264major", "Hall/Back/1"}));

    // A later list starts afresh.
    hub.send(QStringLiteral("8554"), QStringLiteral("streaming"));
    QVERIFY(received.wait(5000));
    QVERIFY(received.at(1).at(0).value<QList<StreamerLink::Source>>().isEmpty());

    QCOMPARE(killed.count(), 0);
    hub.send(QStringLiteral("8554"), QStringLiteral("kill"));
    QVERIFY(killed.wait(5000));
}

namespace {

QString relayUrl(quint16 port, const QString &path)
{
    return QStringLiteral("rtsp://127.0.0.1:%1%2").arg(port).arg(path);
}

QString simUrl(const DvrSimProcess &sim, const QString &path, const QString &credentials = QStringLiteral("admin:s3cret"))
{
    return QStringLiteral("rtsp://%1@127.0.0.1:%2%3").arg(credentials).arg(sim.rtspPort()).arg(path);
}

SourceSession::Timing quickTiming()
{
    SourceSession::Timing timing;
    timing.lingerMs = 1000;
    return timing;
}

} // namespace

// Two mounts on one URL (as a type 6 stream gives every channel), another on
// a second URL, a duplicate name: each mount plays the right channel, over
// TCP and UDP, and clients of both mounts of the first URL make one session
// at the camera.
void tst_KorvaStreamer::oneSourceSessionPerUrl()
{
    LogCapture log;
    DvrSimProcess sim;
    QVERIFY(sim.start({"--user", "admin", "--password", "s3cret", "--channels", "4"}));
    const quint16 port = freePort();
    RelayServer relay(port, quickTiming());
    QVERIFY(relay.start());
    relay.setSources({{simUrl(sim, "/stream1"), "Hall/Lobby/1"},
                      {simUrl(sim, "/stream1"), "Hall/Lobby/2"},
                      {simUrl(sim, "/cam/realmonitor?channel=3&subtype=0"), "Hall/Front door/3"},
                      {simUrl(sim, "/2/h264major"), "Hall/Lobby/1"}});
    QCOMPARE(relay.mountCount(), 3);
    QCOMPARE(relay.sessionCount(), 2);
    QVERIFY(log.contains(QStringLiteral("Duplicate display name Hall/Lobby/1: skipped (rtsp://admin:****@127.0.0.1:%1/2/h264major)")
                             .arg(sim.rtspPort())));

    QList<RtspRun *> runs;
    const QStringList paths{"/Hall/Lobby/1", "/Hall/Lobby/2", "/Hall/Lobby/1", "/Hall/Lobby/2"};
    for (int i = 0; i < paths.size(); ++i) {
        runs.append(new RtspRun);
        runs.last()->start(relayUrl(port, paths.at(i)), i % 2 ? "udp" : "tcp", 10);
    }
    for (RtspRun *run : runs) {
        QVERIFY2(run->wait(40000), qPrintable(run->errors()));
        QVERIFY2(!run->firstPicture().isEmpty(), qPrintable(run->errors()));
    }
    const QList<int> lobby = RtspClient::edgeColour(
        RtspClient::jpegPicture(QStringLiteral("http://admin:s3cret@127.0.0.1:%1/axis-cgi/jpg/image.cgi?camera=1").arg(sim.httpPort())));
    for (RtspRun *run : runs)
        QVERIFY(RtspClient::sameColour(RtspClient::edgeColour(run->firstPicture()), lobby));
    qDeleteAll(runs);
    QCOMPARE(sim.rtspCount("/stream1"), 1);

    QString error;
    const QByteArray front = RtspClient::firstPicture(relayUrl(port, "/Hall/Front%20door/3"), "udp", 40000, &error);
    QVERIFY2(!front.isEmpty(), qPrintable(error));
    const QList<int> three = RtspClient::edgeColour(
        RtspClient::jpegPicture(QStringLiteral("http://admin:s3cret@127.0.0.1:%1/axis-cgi/jpg/image.cgi?camera=3").arg(sim.httpPort())));
    QVERIFY(RtspClient::sameColour(RtspClient::edgeColour(front), three));
    QVERIFY(!RtspClient::sameColour(lobby, three));
    QCOMPARE(sim.rtspCount("/cam/realmonitor?channel=3&subtype=0"), 1);

    // An unknown mount is not found.
    QVERIFY(RtspClient::firstPicture(relayUrl(port, "/Hall/Lobby/9"), "tcp", 20000, &error).isEmpty());
    QVERIFY2(error.contains("404"), qPrintable(error));

    QVERIFY(log.contains(QStringLiteral("Source opened: Hall/Lobby/1, Hall/Lobby/2")));
    QVERIFY(log.contains(QStringLiteral("Client 127.0.0.1 came: Hall/Lobby/2")));
    QVERIFY(waitUntil([&] { return log.contains(QStringLiteral("Client 127.0.0.1 left: Hall/Front door/3")); }));
}

void tst_KorvaStreamer::sourceClosedAfterTheLastClient()
{
    LogCapture log;
    DvrSimProcess sim;
    QVERIFY(sim.start({"--channels", "2"}));
    const quint16 port = freePort();
    SourceSession::Timing timing;
    timing.lingerMs = 3000;
    RelayServer relay(port, timing);
    QVERIFY(relay.start());
    const QString url = simUrl(sim, "/1/h264major", QStringLiteral("u:p"));
    relay.setSources({{url, "Hall/Lobby/1"}});
    SourceSession *session = relay.sessionOf(url);
    QVERIFY(session);
    QVERIFY(!session->isOpen());
    QSignalSpy closed(session, &SourceSession::closed);

    RtspRun run;
    run.start(relayUrl(port, "/Hall/Lobby/1"), "tcp", 5);
    QVERIFY(run.wait(40000));
    QVERIFY2(!run.firstPicture().isEmpty(), qPrintable(run.errors()));
    QVERIFY(session->isOpen());
    QElapsedTimer sinceLeft;
    sinceLeft.start();
    QVERIFY(closed.wait(10000));
    QVERIFY2(sinceLeft.elapsed() >= 2500, qPrintable(QString::number(sinceLeft.elapsed())));
    QVERIFY(!session->isOpen());
    QVERIFY(waitUntil([&] { return sim.stats().value("rtsp").toObject().value("active").toInt() == 0; }));
    QVERIFY(log.contains(QStringLiteral("Source closed: Hall/Lobby/1")));
}

// Twenty players asking at once while the source is still closed: all play,
// from one session at the camera.
void tst_KorvaStreamer::manyClientsAtOnce()
{
    DvrSimProcess sim;
    QVERIFY(sim.start({"--channels", "2"}));
    const quint16 port = freePort();
    RelayServer relay(port, quickTiming());
    QVERIFY(relay.start());
    relay.setSources({{simUrl(sim, "/cam/realmonitor?channel=1&subtype=1"), "Hall/Lobby/1"}});
    std::vector<std::unique_ptr<RtspRun>> runs;
    for (int i = 0; i < 20; ++i) {
        runs.push_back(std::make_unique<RtspRun>());
        runs.back()->start(relayUrl(port, "/Hall/Lobby/1"), i % 2 ? "udp" : "tcp", 10);
    }
    for (auto &run : runs) {
        QVERIFY(run->wait(60000));
        QVERIFY2(!run->firstPicture().isEmpty(), qPrintable(run->errors()));
    }
    QCOMPARE(sim.rtspCount("/cam/realmonitor?channel=1&subtype=1"), 1);
}

namespace {

qint64 residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

} // namespace

// A player that stops reading (stopped process, its TCP window full) does
// not hold up another player of the same mount, and what waits for it stays
// bounded.
void tst_KorvaStreamer::slowClientDoesNotStallOthers()
{
    LogCapture log;
    DvrSimProcess sim;
    QVERIFY(sim.start({"--channels", "1", "--size", "1280x720", "--bitrate", "8000", "--fps", "25"}));
    const quint16 port = freePort();
    RelayServer relay(port, quickTiming());
    QVERIFY(relay.start());
    relay.setSources({{simUrl(sim, "/1/h264major"), "Hall/Lobby/1"}});

    RtspRun slow;
    slow.start(relayUrl(port, "/Hall/Lobby/1"), "tcp", 0, 120);
    QVERIFY(waitUntil([&] { return log.contains(QStringLiteral("Client 127.0.0.1 came: Hall/Lobby/1")); }, 30000));
    QVERIFY(waitUntil([&] { return slow.output().size() > 0; }, 30000));
    QCOMPARE(::kill(pid_t(slow.pid()), SIGSTOP), 0);
    const qint64 before = residentKb();

    // 500 pictures at 25 a second: 20 s of an 8 Mbit/s stream, far more than
    // the stopped player's socket holds.
    RtspRun reader;
    reader.start(relayUrl(port, "/Hall/Lobby/1"), "tcp", 500);
    const bool done = reader.wait(50000);
    const qint64 after = residentKb();
    ::kill(pid_t(slow.pid()), SIGCONT);
    QVERIFY(done);
    QVERIFY2(reader.output().size() == 500 * 64 * 36 * 3, qPrintable(reader.errors()));
    QVERIFY2(reader.elapsedMs() < 35000, qPrintable(QString::number(reader.elapsedMs())));
    qInfo() << "resident memory grew by" << after - before << "KB";
    QVERIFY2(after - before < 64 * 1024, qPrintable(QStringLiteral("%1 KB more").arg(after - before)));
}

// A camera that refuses: the client gets an error within 10 s; while the
// back-off holds the next one is answered at once without asking the camera;
// once the camera is back the next client plays.
void tst_KorvaStreamer::refusingSource()
{
    LogCapture log;
    DvrSimProcess sim;
    QVERIFY(sim.start({"--channels", "2"}));
    QVERIFY(sim.setMode("rtsp_refuse=1"));
    const quint16 port = freePort();
    RelayServer relay(port, quickTiming());
    QVERIFY(relay.start());
    relay.setSources({{simUrl(sim, "/01"), "Hall/Lobby/1"}});

    RtspRun first;
    first.start(relayUrl(port, "/Hall/Lobby/1"));
    QVERIFY(first.wait(10000));
    QVERIFY(first.firstPicture().isEmpty());
    QVERIFY2(first.elapsedMs() < 10000, qPrintable(QString::number(first.elapsedMs())));
    QVERIFY(log.contains(QStringLiteral("Source failed: Hall/Lobby/1 (")));

    RtspRun second;
    second.start(relayUrl(port, "/Hall/Lobby/1"));
    QVERIFY(second.wait(10000));
    QVERIFY(second.firstPicture().isEmpty());
    QVERIFY2(second.errors().contains("503"), qPrintable(second.errors()));

    QVERIFY(sim.setMode("rtsp_refuse=0"));
    // The back-off is 1 s, then 2 s...: within a few tries the client plays.
    bool played = false;
    for (int i = 0; i < 6 && !played; ++i) {
        RtspRun again;
        again.start(relayUrl(port, "/Hall/Lobby/1"));
        QVERIFY(again.wait(20000));
        played = !again.firstPicture().isEmpty();
        if (!played)
            QTest::qWait(1000);
    }
    QVERIFY(played);
    QVERIFY(log.contains(QStringLiteral("Source opened: Hall/Lobby/1")));
}

// A camera that falls silent while playing ends its clients' sessions: the
// client sees the end well before its own time limit instead of a frozen
// picture.
void tst_KorvaStreamer::silentSource()
{
    LogCapture log;
    DvrSimProcess sim;
    QVERIFY(sim.start({"--channels", "2"}));
    const quint16 port = freePort();
    RelayServer relay(port, quickTiming());
    QVERIFY(relay.start());
    relay.setSources({{simUrl(sim, "/chID=2&streamType=main&linkType=tcp"), "Hall/Yard/2"}});

    RtspRun watcher;
    watcher.start(relayUrl(port, "/Hall/Yard/2"), "tcp", 0, 60);
    QVERIFY(waitUntil([&] { return log.contains(QStringLiteral("Source opened: Hall/Yard/2")); }, 20000));
    QVERIFY(sim.setMode("rtsp_stall=1"));
    QVERIFY(watcher.wait(20000));
    QVERIFY(log.contains(QStringLiteral("Source failed: Hall/Yard/2 (silent for 5 s); next attempt in 1 s")));

    // Asked while still silent: an error within 10 s, not a hang.
    QTest::qWait(1200);
    RtspRun asking;
    asking.start(relayUrl(port, "/Hall/Yard/2"));
    QVERIFY(asking.wait(12000));
    QVERIFY(asking.elapsedMs() < 10000);
    QVERIFY(asking.firstPicture().isEmpty());

    QVERIFY(sim.setMode("rtsp_stall=-1"));
    bool played = false;
    for (int i = 0; i < 6 && !played; ++i) {
        RtspRun again;
        again.start(relayUrl(port, "/Hall/Yard/2"));
        QVERIFY(again.wait(20000));
        played = !again.firstPicture().isEmpty();
        if (!played)
            QTest::qWait(1000);
    }
    QVERIFY(played);
}

void tst_KorvaStreamer::noPasswordInRepliesOrLogs()
{
    LogCapture log;
    DvrSimProcess sim;
    QVERIFY(sim.start({"--user", "admin", "--password", "s3cret", "--channels", "2"}));
    const quint16 port = freePort();
    RelayServer relay(port, quickTiming());
    QVERIFY(relay.start());
    relay.setSources({{simUrl(sim, "/axis-media/media.amp?streamprofile=Balanced&camera=2"), "Hall/Gate/2"},
                      {simUrl(sim, "/02", "admin:wrong"), "Hall/Gate/1"}});

    // The DESCRIBE reply (SDP included) as the client gets it.
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    QVERIFY(socket.waitForConnected(5000));
    socket.write("DESCRIBE rtsp://127.0.0.1:" + QByteArray::number(port) + "/Hall/Gate/2 RTSP/1.0\r\nCSeq: 1\r\n"
                 "Accept: application/sdp\r\n\r\n");
    QByteArray reply;
    QVERIFY(waitUntil([&] { reply += socket.readAll(); return reply.contains("m=video"); }, 20000));
    QVERIFY(reply.startsWith("RTSP/1.0 200 OK"));
    QVERIFY2(!reply.contains("s3cret") && !reply.contains("admin") && !reply.contains(QByteArray::number(sim.rtspPort())),
             reply.constData());

    // A wrong password fails the source; its error says nothing of it either.
    QString error;
    QVERIFY(RtspClient::firstPicture(relayUrl(port, "/Hall/Gate/1"), "tcp", 20000, &error).isEmpty());
    QVERIFY(waitUntil([&] { return log.contains(QStringLiteral("Source failed: Hall/Gate/1")); }));
    QVERIFY(!error.contains("wrong") && !error.contains("s3cret"));
    const QString all = log.lines().join('\n');
    QVERIFY(!all.contains("s3cret"));
    QVERIFY(!all.contains("wrong"));
}

QTEST_GUILESS_MAIN(tst_KorvaStreamer)
#include "tst_korvastreamer.moc"
