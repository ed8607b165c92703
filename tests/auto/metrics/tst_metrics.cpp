/*
 * Builds a metrics registry, reports into it through the per-component handles it hands out (video
 * channel, IO board, streamer, HTTP server, central link), then renders the text exposition and
 * reads it back with an Exposition parser. The checks cover each family's TYPE, HELP, label keys
 * and values, and Prometheus' own promtool check, including on awkward label strings. They also
 * cover retention of series across a configuration push, the listing order, an injected clock, the
 * process figures, and HttpServerMonitor driving a live QtHttpServer. Tests that go through the
 * shared Metrics::instance() end by retaining no servers of their kind, so their series do not
 * reach later tests.
 */
#include "CentralMetrics.h"
#include "HttpServerMetrics.h"
#include "HttpServerMonitor.h"
#include "IoBoardMetrics.h"
#include "Metrics.h"
#include "StreamerMetrics.h"
#include "VideoChannelMetrics.h"

#include "QtHttpReply.h"
#include "QtHttpRequest.h"
#include "QtHttpServer.h"

#include "Exposition.h"
#include "Promtool.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <sys/resource.h>

#include <cmath>

using TestSupport::waitUntil;
using Labels = QMap<QString, QString>;

namespace {

// Something reported into every kind of series.
void reportOneOfEach(Metrics &metrics)
{
    // Every figure reported here is one the table in everyFamilyWithItsTypeAndLabels_data expects:
    // 2 viewers, 10 frames sent and 1 skipped, one successful and one failed fetch, one ok and one
    // failed poll, and so on.
    auto channel = metrics.videoChannel("Hall", "Lobby", 1);
    channel->setViewers(2);
    channel->addFrames(10, 1);
    channel->fetchSucceeded();
    channel->fetchFailed("timeout");
    auto board = metrics.ioBoard("Hall", "Gate");
    // Inputs 1 and 2 read 1 and 0 and output 1 reads 0, which gives the three
    // korva_io_input/korva_io_output rows.
    board->pollSucceeded({{1, 1}, {2, 0}}, {{1, 0}});
    board->pollFailed("refused");
    board->setPendingChanges(1);
    auto streamer = metrics.streamer("8554");
    streamer->launched();
    streamer->pinged();
    auto server = metrics.httpServer("video", 8090);
    server->setListening(true);
    server->setConnections(3);
    // Two requests, one of them flagged, give requests_total 2 and bad_requests_total 1.
    server->requestReceived(false);
    server->requestReceived(true);
    metrics.central().pinged();
    metrics.central().configPushed();
}

} // namespace

// The registry and its text form, against Prometheus' own checker.
class tst_Metrics : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyFamilyWithItsTypeAndLabels_data();
    void everyFamilyWithItsTypeAndLabels();
    void promtoolAcceptsTheExposition_data();
    void promtoolAcceptsTheExposition();
    void timestampsComeFromTheClock();
    void seriesCarryOnAcrossAPushAndLeaveWithTheirChannel();
    void retainingOneServerKindLeavesTheOther();
    void ioInputsFollowWhatThePageShows();
    void processFiguresAreThisProcess();
    void httpServerMonitorReportsAServer();
    void httpServerMonitorReportsAPortThatIsTaken();
};

void tst_Metrics::initTestCase()
{
    // Without promtool the whole class stops here instead of failing row by row in
    // promtoolAcceptsTheExposition.
    QVERIFY2(Promtool::available(), "promtool (Debian package prometheus) is missing: run scripts/setup");
    // This version string is the value the build info row expects in its version label.
    QCoreApplication::setApplicationVersion(QStringLiteral("9.8.7"));
}

void tst_Metrics::everyFamilyWithItsTypeAndLabels_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QStringList>("labels");
    // Of the sample with the labels below; -1: any positive value, -2: any
    // value not below 0 (a young process may have used no CPU tick yet).
    QTest::addColumn<double>("value");
    // The label subset that picks the one sample whose value is checked; an empty map picks the
    // family's only sample.
    QTest::addColumn<Labels>("select");

    const Labels none;
    const Labels channel{{"dvr", "Hall"}, {"stream", "Lobby"}, {"channel", "1"}};
    const Labels board{{"dvr", "Hall"}, {"board", "Gate"}};
    const Labels video{{"server", "video"}, {"port", "8090"}};
    // Key lists are in sorted order because they are compared with QMap::keys(), which QMap
    // returns sorted.
    const QStringList channelLabels{"channel", "dvr", "stream"};
    const QStringList boardLabels{"board", "dvr"};
    const QStringList serverLabels{"port", "server"};

    QTest::newRow("build info") << "korva_build_info" << "gauge" << QStringList{"version"} << 1.0
                                << Labels{{"version", "9.8.7"}};
    QTest::newRow("resident memory") << "process_resident_memory_bytes" << "gauge" << QStringList() << -1.0 << none;
    QTest::newRow("open fds") << "process_open_fds" << "gauge" << QStringList() << -1.0 << none;
    QTest::newRow("max fds") << "process_max_fds" << "gauge" << QStringList() << -1.0 << none;
    QTest::newRow("cpu") << "process_cpu_seconds_total" << "counter" << QStringList() << -2.0 << none;
    QTest::newRow("start time") << "process_start_time_seconds" << "gauge" << QStringList() << -1.0 << none;
    QTest::newRow("pings") << "korva_central_pings_total" << "counter" << QStringList() << 1.0 << none;
    QTest::newRow("last ping") << "korva_central_last_ping_timestamp_seconds" << "gauge" << QStringList() << -1.0
                               << none;
    QTest::newRow("pushes") << "korva_config_pushes_total" << "counter" << QStringList() << 1.0 << none;
    QTest::newRow("last push") << "korva_config_last_push_timestamp_seconds" << "gauge" << QStringList() << -1.0
                               << none;
    QTest::newRow("viewers") << "korva_video_viewers" << "gauge" << channelLabels << 2.0 << channel;
    QTest::newRow("frames sent") << "korva_video_frames_sent_total" << "counter" << channelLabels << 10.0 << channel;
    QTest::newRow("frames skipped") << "korva_video_frames_skipped_total" << "counter" << channelLabels << 1.0
                                    << channel;
    // Both fetch outcomes go into one family, told apart only by the result label, so each row
    // selects its own sample.
    Labels ok = channel, error = channel;
    ok.insert("result", "ok");
    error.insert("result", "error");
    QTest::newRow("fetches ok") << "korva_video_fetches_total" << "counter"
                                << QStringList{"channel", "dvr", "result", "stream"} << 1.0 << ok;
    QTest::newRow("fetches failed") << "korva_video_fetches_total" << "counter"
                                    << QStringList{"channel", "dvr", "result", "stream"} << 1.0 << error;
    QTest::newRow("last frame") << "korva_video_last_frame_timestamp_seconds" << "gauge" << channelLabels << -1.0
                                << channel;
    Labels pollOk = board, pollError = board;
    pollOk.insert("result", "ok");
    pollError.insert("result", "error");
    QTest::newRow("polls ok") << "korva_io_polls_total" << "counter" << QStringList{"board", "dvr", "result"} << 1.0
                              << pollOk;
    QTest::newRow("polls failed") << "korva_io_polls_total" << "counter" << QStringList{"board", "dvr", "result"}
                                  << 1.0 << pollError;
    // Input 2 reads 0, which shows that a reported zero is still published as a sample and not
    // left out.
    Labels input1 = board, input2 = board, output1 = board;
    input1.insert("input", "1");
    input2.insert("input", "2");
    output1.insert("output", "1");
    QTest::newRow("input 1") << "korva_io_input" << "gauge" << QStringList{"board", "dvr", "input"} << 1.0 << input1;
    QTest::newRow("input 2") << "korva_io_input" << "gauge" << QStringList{"board", "dvr", "input"} << 0.0 << input2;
    QTest::newRow("output 1") << "korva_io_output" << "gauge" << QStringList{"board", "dvr", "output"} << 0.0
                              << output1;
    QTest::newRow("pending") << "korva_io_pending_changes" << "gauge" << boardLabels << 1.0 << board;
    QTest::newRow("streamer up") << "korva_streamer_up" << "gauge" << QStringList{"port"} << 1.0
                                 << Labels{{"port", "8554"}};
    QTest::newRow("launches") << "korva_streamer_launches_total" << "counter" << QStringList{"port"} << 1.0
                              << Labels{{"port", "8554"}};
    QTest::newRow("connections") << "korva_http_connections" << "gauge" << serverLabels << 3.0 << video;
    QTest::newRow("requests") << "korva_http_requests_total" << "counter" << serverLabels << 2.0 << video;
    QTest::newRow("bad requests") << "korva_http_bad_requests_total" << "counter" << serverLabels << 1.0 << video;
    QTest::newRow("listening") << "korva_http_listening" << "gauge" << serverLabels << 1.0 << video;
}

void tst_Metrics::everyFamilyWithItsTypeAndLabels()
{
    QFETCH(QString, family);
    QFETCH(QString, type);
    QFETCH(QStringList, labels);
    QFETCH(double, value);
    QFETCH(Labels, select);

    // A fresh registry for each row keeps the counters at exactly what reportOneOfEach adds, with
    // nothing carried over from earlier rows.
    Metrics metrics;
    reportOneOfEach(metrics);
    const Exposition text(metrics.exposition());
    QVERIFY2(text.isValid(), qPrintable(text.error()));
    QCOMPARE(text.types().value(family), type);
    QVERIFY(text.helped().contains(family));
    const QList<Exposition::Sample> samples = text.find(family);
    QVERIFY(!samples.isEmpty());
    // Every sample of the family must carry exactly these keys, so a stray or missing label on any
    // series fails, not only on the selected one.
    for (const Exposition::Sample &sample : samples)
        QCOMPARE(sample.labels.keys(), labels);
    const double got = text.value(family, select);
    // A NaN here means no sample matched select; the message names the family.
    QVERIFY2(!std::isnan(got), qPrintable(family));
    // The sentinel values from the table: a non-negative value must match exactly, -1 asks for any
    // positive value, and anything else asks for a value of at least 0.
    if (value >= 0)
        QCOMPARE(got, value);
    else if (value == -1.0)
        QVERIFY2(got > 0, qPrintable(QString::number(got)));
    else
        QVERIFY2(got >= 0, qPrintable(QString::number(got)));
}

void tst_Metrics::promtoolAcceptsTheExposition_data()
{
    QTest::addColumn<QString>("dvr");
    QTest::addColumn<QString>("board");
    QTest::newRow("plain names") << "Hall" << "Gate";
    // Label values with characters the text format has to escape, so promtool sees them escaped
    // and the reader has to unescape them.
    QTest::newRow("quotes, backslash, line break") << "Ha\"ll\\" << "Ga\nte";
    QTest::newRow("markup and non-ASCII") << "<b>Hall</b> &" << "Tor Süd ✓";
    // Empty label values must still give a valid exposition.
    QTest::newRow("empty") << "" << "";
}

void tst_Metrics::promtoolAcceptsTheExposition()
{
    QFETCH(QString, dvr);
    QFETCH(QString, board);
    Metrics metrics;
    reportOneOfEach(metrics);
    // The same odd strings also serve as the stream name of channel 3, so they reach the video
    // families as well as the IO ones.
    metrics.videoChannel(dvr, board, 3)->fetchSucceeded();
    metrics.ioBoard(dvr, board)->pollSucceeded({{1, 1}}, {{4, 1}});
    const QByteArray text = metrics.exposition();
    QString report;
    // On failure the message holds promtool's report followed by the whole exposition.
    QVERIFY2(Promtool::check(text, &report), qPrintable(report + "\n" + QString::fromUtf8(text)));

    // The names come back as they went in.
    const Exposition read(text);
    QVERIFY2(read.isValid(), qPrintable(read.error()));
    // The lookup uses the raw, unescaped strings, so this only passes when reading back undoes the
    // escaping exactly.
    QCOMPARE(read.value("korva_io_input", {{"dvr", dvr}, {"board", board}, {"input", "1"}}), 1.0);
    QCOMPARE(read.find("korva_video_viewers", {{"dvr", dvr}, {"stream", board}, {"channel", "3"}}).size(), 1);
}

void tst_Metrics::timestampsComeFromTheClock()
{
    Metrics metrics;
    // With the clock at 1700000000250 ms, the last frame shows as 1700000000.25 s. After 5000 ms
    // the ping shows 1700000005.25 s, and after 1000 ms more the push shows 1700000006.25 s.
    qint64 now = 1700000000250;
    metrics.setClock([&now] { return now; });
    auto channel = metrics.videoChannel("Hall", "Lobby", 1);
    channel->fetchSucceeded();
    now += 5000;
    channel->fetchFailed("timeout");  // a failure is no picture
    metrics.central().pinged();
    now += 1000;
    metrics.central().configPushed();
    const Exposition text(metrics.exposition());
    QCOMPARE(text.value("korva_video_last_frame_timestamp_seconds"), 1700000000.25);
    QCOMPARE(text.value("korva_central_last_ping_timestamp_seconds"), 1700000005.25);
    QCOMPARE(text.value("korva_config_last_push_timestamp_seconds"), 1700000006.25);
    // The handle keeps the raw milliseconds; only the exposition divides them by 1000.
    QCOMPARE(channel->lastFrameMs(), Q_INT64_C(1700000000250));
}

void tst_Metrics::seriesCarryOnAcrossAPushAndLeaveWithTheirChannel()
{
    Metrics metrics;
    // The first configuration: two channels.
    auto lobby = metrics.videoChannel("Hall", "Lobby", 1);
    auto yard = metrics.videoChannel("Hall", "Yard", 2);
    // The retain call gets the full list of handles still in use; any channel not in it loses its
    // series.
    metrics.retainVideoChannels({lobby, yard});
    lobby->addFrames(7, 0);
    yard->addFrames(3, 0);

    // A push: the components are recreated and ask again; Yard is gone.
    auto lobbyAgain = metrics.videoChannel("Hall", "Lobby", 1);
    // Asking again for the same dvr, stream and channel gives the same handle, so its counters
    // carry on: 7 frames before the push plus 1 after makes the 8 checked below.
    QCOMPARE(lobbyAgain, lobby);
    metrics.retainVideoChannels({lobbyAgain});
    lobbyAgain->addFrames(1, 0);

    Exposition text(metrics.exposition());
    QCOMPARE(text.value("korva_video_frames_sent_total", {{"stream", "Lobby"}}), 8.0);
    QVERIFY(text.find("korva_video_frames_sent_total", {{"stream", "Yard"}}).isEmpty());
    // Every family of a dropped channel goes, not just the frame counter.
    QVERIFY(text.find("korva_video_fetches_total", {{"stream", "Yard"}}).isEmpty());
    QCOMPARE(metrics.videoChannels().size(), 1);

    // A handle kept by a late caller changes nothing published.
    yard->addFrames(100, 0);
    yard->setViewers(5);
    text = Exposition(metrics.exposition());
    QVERIFY(text.find("korva_video_frames_sent_total", {{"stream", "Yard"}}).isEmpty());
    QVERIFY(text.find("korva_video_viewers", {{"stream", "Yard"}}).isEmpty());

    // Coming back into the configuration, it starts over.
    auto yardBack = metrics.videoChannel("Hall", "Yard", 2);
    // A channel that comes back gets a new handle, so its counters restart at 0.
    QVERIFY(yardBack != yard);
    text = Exposition(metrics.exposition());
    QCOMPARE(text.value("korva_video_frames_sent_total", {{"stream", "Yard"}}), 0.0);

    // Boards and streamers alike.
    auto gate = metrics.ioBoard("Hall", "Gate");
    auto door = metrics.ioBoard("Hall", "Door");
    gate->pollSucceeded({{1, 1}}, {});
    door->pollSucceeded({{1, 0}}, {{2, 1}});
    // Door is dropped along with its input, output and poll series, while Gate keeps its input
    // reading of 1.
    metrics.retainIoBoards({gate});
    auto a = metrics.streamer("8554");
    auto b = metrics.streamer("8555");
    a->launched();
    b->launched();
    // Only the streamer on 8555 stays, and the 8554 series go.
    metrics.retainStreamers({b});
    text = Exposition(metrics.exposition());
    QCOMPARE(text.value("korva_io_input", {{"board", "Gate"}}), 1.0);
    QVERIFY(text.find("korva_io_input", {{"board", "Door"}}).isEmpty());
    QVERIFY(text.find("korva_io_output", {{"board", "Door"}}).isEmpty());
    QVERIFY(text.find("korva_io_polls_total", {{"board", "Door"}}).isEmpty());
    QVERIFY(text.find("korva_streamer_launches_total", {{"port", "8554"}}).isEmpty());
    QCOMPARE(text.value("korva_streamer_launches_total", {{"port", "8555"}}), 1.0);
}

void tst_Metrics::retainingOneServerKindLeavesTheOther()
{
    Metrics metrics;
    auto video = metrics.httpServer("video", 8090);
    auto video2 = metrics.httpServer("video", 8091);
    auto events = metrics.httpServer("events", 8087);
    // Retention is scoped by server name: only video servers missing from the list are dropped, so
    // video 8090 goes while events 8087 stays.
    metrics.retainHttpServers("video", {video2});
    const auto servers = metrics.httpServers();
    QCOMPARE(servers.size(), 2);
    // The remaining servers are listed with events ahead of video.
    QCOMPARE(servers.at(0)->server(), QStringLiteral("events"));
    QCOMPARE(servers.at(1)->port(), quint16(8091));
    Q_UNUSED(video)
    Q_UNUSED(events)

    // Listed by number, not by text.
    metrics.streamer("10000");
    metrics.streamer("9000");
    QCOMPARE(metrics.streamers().at(0)->port(), QStringLiteral("9000"));
}

void tst_Metrics::ioInputsFollowWhatThePageShows()
{
    Metrics metrics;
    auto board = metrics.ioBoard("Hall", "Gate");
    // The second poll replaces the first. Input 3 and output 1, missing from it, disappear, and
    // the surviving readings take their new values.
    board->pollSucceeded({{1, 1}, {2, 0}, {3, 1}}, {{1, 0}, {2, 1}});
    board->pollSucceeded({{1, 0}, {2, 1}}, {{2, 0}});
    const Exposition text(metrics.exposition());
    QCOMPARE(text.find("korva_io_input").size(), 2);
    QCOMPARE(text.value("korva_io_input", {{"input", "1"}}), 0.0);
    QCOMPARE(text.value("korva_io_input", {{"input", "2"}}), 1.0);
    QCOMPARE(text.find("korva_io_output").size(), 1);
    QCOMPARE(text.value("korva_io_output", {{"output", "2"}}), 0.0);
    QCOMPARE(text.value("korva_io_polls_total", {{"result", "ok"}}), 2.0);
}

void tst_Metrics::processFiguresAreThisProcess()
{
    Metrics metrics;
    const double before = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    Exposition text(metrics.exposition());
    struct rlimit limit;
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The published maximum is the soft limit (rlim_cur) of the process, read here directly for
    // comparison.
    QCOMPARE(text.value("process_max_fds"), double(limit.rlim_cur));
    QVERIFY(text.value("process_open_fds") >= 3);
    // A test process holds a few megabytes at least, and far less than a gigabyte.
    QVERIFY(text.value("process_resident_memory_bytes") > 1e6);
    QVERIFY(text.value("process_resident_memory_bytes") < 1e9);
    // Started before the scrape, and not long before (boot time has whole seconds).
    const double start = text.value("process_start_time_seconds");
    // The start time may be up to a second after the earlier clock reading because the boot time
    // it builds on has whole seconds; the 300 s bound catches a start time that is far too early.
    QVERIFY2(start <= before + 1 && start > before - 300, qPrintable(QString::number(before - start)));

    // CPU time grows with work and never shrinks.
    const double cpu = text.value("process_cpu_seconds_total");
    QElapsedTimer busy;
    busy.start();
    // The volatile sum keeps the compiler from removing the 300 ms busy loop. Asking for only 0.1
    // s more CPU leaves room for scheduling delays.
    volatile quint64 sum = 0;
    while (busy.elapsed() < 300)
        sum = sum + 1;
    text = Exposition(metrics.exposition());
    QVERIFY2(text.value("process_cpu_seconds_total") >= cpu + 0.1,
             qPrintable(QStringLiteral("%1 -> %2").arg(cpu).arg(text.value("process_cpu_seconds_total"))));

    // Opening files shows.
    const double fds = text.value("process_open_fds");
    QTcpServer a, b, c;
    // Three listening sockets take three new descriptors, and nothing else opens or closes files
    // between the two scrapes, so the count rises by exactly 3.
    QVERIFY(a.listen(QHostAddress::LocalHost) && b.listen(QHostAddress::LocalHost) && c.listen(QHostAddress::LocalHost));
    text = Exposition(metrics.exposition());
    QCOMPARE(text.value("process_open_fds"), fds + 3);
}

void tst_Metrics::httpServerMonitorReportsAServer()
{
    const quint16 port = TestSupport::freePort();
    auto *server = new QtHttpServer();
    connect(server, &QtHttpServer::requestNeedsReply, server,
            [](QtHttpRequest *, QtHttpReply *reply) { reply->appendRawData("ok"); });
    // watch registers the server in the shared Metrics::instance(), so the handle is the very one
    // the registry gives out for this name and port.
    const QSharedPointer<HttpServerMetrics> metrics = HttpServerMonitor::watch(server, "video", port);
    QCOMPARE(metrics, Metrics::instance().httpServer("video", port));
    // Listening is only reported once start() has bound the port.
    QVERIFY(!metrics->isListening());
    server->start(port);
    QVERIFY(metrics->isListening());

    QTcpSocket good, bad;
    good.connectToHost(QHostAddress::LocalHost, port);
    bad.connectToHost(QHostAddress::LocalHost, port);
    // waitUntil lets the event loop run until the server has counted both connections.
    QVERIFY(waitUntil([&] { return metrics->connections() == 2; }));
    // Two pipelined requests on one connection count as two; the malformed request line on the
    // other adds a third request, counted as bad.
    good.write("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
    bad.write("GET /c HTTP/1.0 extra\r\n\r\n");
    QVERIFY(waitUntil([&] { return metrics->requests() == 3; }));
    QCOMPARE(metrics->badRequests(), quint64(1));
    good.close();
    // At most one connection may remain, because the close of the good socket may not yet have
    // been seen together with the bad one's.
    QVERIFY(waitUntil([&] { return metrics->connections() <= 1; }));

    const Exposition text(Metrics::instance().exposition());
    const Labels labels{{"server", "video"}, {"port", QString::number(port)}};
    QCOMPARE(text.value("korva_http_requests_total", labels), 3.0);
    QCOMPARE(text.value("korva_http_bad_requests_total", labels), 1.0);
    QCOMPARE(text.value("korva_http_listening", labels), 1.0);

    server->stop();
    QVERIFY(!metrics->isListening());
    delete server;
    // Deleting the server brings the connection gauge back to 0.
    QCOMPARE(metrics->connections(), 0);
    // Retaining no video servers takes this port out of the shared registry for the tests that
    // follow.
    Metrics::instance().retainHttpServers("video", {});
}

void tst_Metrics::httpServerMonitorReportsAPortThatIsTaken()
{
    QTcpServer squatter;
    // Port 0 lets the system pick a free port, which the squatter then holds so the HTTP server
    // cannot bind it.
    QVERIFY(squatter.listen(QHostAddress::Any, 0));
    QtHttpServer server;
    const auto metrics = HttpServerMonitor::watch(&server, "events", squatter.serverPort());
    // The gauge is forced up first to show that a failed start sets it back to 0 and does not just
    // leave the old value.
    metrics->setListening(true);  // whatever it said before
    server.start(squatter.serverPort());
    QVERIFY(!metrics->isListening());
    const Exposition text(Metrics::instance().exposition());
    QCOMPARE(text.value("korva_http_listening", {{"server", "events"}, {"port", QString::number(squatter.serverPort())}}),
             0.0);
    // Same cleanup as above, for the events kind.
    Metrics::instance().retainHttpServers("events", {});
}

QTEST_GUILESS_MAIN(tst_Metrics)
#include "tst_metrics.moc"
