/*
 * Runs the service end to end beside a simulated DVR, a watchdog program, a central program that
 * pushes a site description, and a listener on a notification socket, then checks the figures on
 * /metrics, the /status page and the STATUS= lines the service sends over that socket.
 * initTestCase starts every process and waits for the first push and the video server it brings
 * up. QtTest runs the slots in declaration order, and they build on each other: the IO test sets
 * input 2, the hang test switches both outputs on, and the last slot expects exactly one earlier
 * push. Every figure is read fresh through scrape, which fetches /metrics with curl and parses it
 * into an Exposition; waitForFigure repeats that until a predicate holds.
 */
#include "Exposition.h"
#include "MjpegViewer.h"
#include "NotifyListener.h"
#include "Promtool.h"
#include "DvrSimProcess.h"
#include "TestSupport.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <memory>

using namespace TestSupport;
using Labels = QMap<QString, QString>;

namespace {

// The client id goes into the service's ini and onto every central command line, and central's
// "pushed the site to" and "pong from" lines are matched with it, so all three must agree.
const QString ClientId = QStringLiteral("site-metrics");

// A child program whose output is collected as it comes.
class Captured
{
public:
    // Keeps the whole history of a child's output, so count and waitFor see every line ever
    // printed, not just the latest read.
    Captured()
    {
        // Merged channels put standard error into the same buffer, so a failure message printed
        // there still shows in the QVERIFY2 dumps.
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        // The slot captures this, so the object must stay at one address while the process runs;
        // members of the test class and locals meet that.
        QObject::connect(&m_process, &QProcess::readyRead, [this] { m_output += m_process.readAll(); });
    }
    // Stopping in the destructor keeps a failed check from leaving the child running after the
    // slot returns.
    ~Captured() { stop(); }
    bool start(const QString &program, const QStringList &args)
    {
        m_process.start(program, args);
        // False when the program cannot be started within 10 s, for example when the binary is
        // missing.
        return m_process.waitForStarted(10000);
    }
    void stop()
    {
        // Already stopped: nothing to do, which makes a second stop, as in cleanupTestCase after
        // countersCarryOnAcrossAPush, harmless.
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        // SIGTERM first so the child can shut down; kill only if it is still up after 5 s.
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    QString output() const { return QString::fromUtf8(m_output); }
    // Counts over all output so far: a line printed three times gives 3, which is why waitFor
    // takes a minimum number of occurrences.
    int count(const QString &text) const { return output().count(text); }
    bool waitFor(const QString &text, int times = 1, int timeoutMs = 30000) const
    {
        return waitUntil([&] { return count(text) >= times; }, timeoutMs);
    }

private:
    QProcess m_process;
    QByteArray m_output;
};

// What curl got: the head and the body, chunks joined.
struct Fetched
{
    QByteArray head;
    QByteArray body;
    // Finds a header by name, ignoring case, and returns its trimmed value, or an empty array when
    // the head has no such line; the first match wins.
    QByteArray header(const QByteArray &name) const
    {
        for (const QByteArray &line : head.split('\n')) {
            const int colon = line.indexOf(':');
            // Only a colon after at least one character counts; trimming also drops the \r left by
            // splitting CRLF lines on \n, so "Content-Type: text/plain\r" gives "text/plain".
            if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
};

// "-D -" makes curl print the response head to standard output before the body, so both come back
// in one stream that is split at the first blank line.
Fetched curl(quint16 port, const QByteArray &path)
{
    QProcess process;
    process.start(QStringLiteral("curl"), {"-sS", "--max-time", "10", "-D", "-",
                                           QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QString::fromLatin1(path))});
    // curl gives up after 10 s, so the 15 s wait here normally outlasts it.
    process.waitForFinished(15000);
    const QByteArray out = process.readAllStandardOutput();
    const int end = out.indexOf("\r\n\r\n");
    // No blank line means curl failed or timed out; both parts are then empty, which parses as an
    // empty JSON object or an empty exposition.
    if (end < 0)
        return {};
    return {out.left(end), out.mid(end + 4)};
}

// The simulated DVR on a free port.
// The shared simulator with the control look-ups of these tests.
class DvrSim
{
public:
    bool start(const QStringList &args) { return sim.start(args, false); }
    quint16 port() const { return sim.httpPort(); }
    // Sends a request to one of the simulator's control paths and returns the body as a JSON
    // object; an empty object means the request or the parse failed, which the tests check with
    // isEmpty.
    QJsonObject control(const QByteArray &target) const
    {
        return QJsonDocument::fromJson(curl(port(), target).body).object();
    }
    // How many requests the simulator has served for one path, read from its statistics; 0 when
    // the path is not listed.
    int count(const QString &key) const { return control("/__sim/stats").value(key).toInt(); }
    // The pin states as a string with one digit per pin, for example "101" for three inputs.
    QString pins(const QString &kind) const { return control("/__sim/io").value(kind).toString(); }

private:
    DvrSimProcess sim;
};

} // namespace

// The real korva-service with korva-central, korva-dvr-sim, korva-watchdog
// and a streamer: the figures of /metrics and /status after real viewers,
// fetches, IO polls, streamer launches and pushes; STATUS= to a stand-in
// for systemd.
class tst_E2eMetrics : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void idleSiteIsListed();
    void viewersAndFrames();
    void failingFetchesShowTheirError();
    void ioBoardValuesAreTheDvrs();
    void pendingChangesWhileTheDvrHangs();
    void streamerLaunchedAndUp();
    void centralLinkAndHttpServers();
    void statusPageAndStatusLine();
    void countersCarryOnAcrossAPush();
    void cleanupTestCase();

private:
    Exposition scrape(QByteArray *text = nullptr) const;
    // Scrapes anew on each call, so two calls can see different values while the service keeps
    // working.
    double figure(const QString &name, const Labels &labels = {}) const { return scrape().value(name, labels); }
    bool waitForFigure(const QString &name, const Labels &labels, const std::function<bool(double)> &pred,
                       int timeoutMs = 15000) const
    {
        return waitUntil([&] { return pred(figure(name, labels)); }, timeoutMs);
    }
    QJsonObject siteJson(const QList<int> &lobbyChannels) const;
    Labels channel(int number) const
    {
        return {{"dvr", "Hall"}, {"stream", "Lobby"}, {"channel", QString::number(number)}};
    }
    // Labels of the Gate board; a key adds one more label, so gate("input", "2") selects dvr=Hall,
    // board=Gate, input=2.
    Labels gate(const QString &key = QString(), const QString &value = QString()) const
    {
        Labels labels{{"dvr", "Hall"}, {"board", "Gate"}};
        if (!key.isEmpty())
            labels.insert(key, value);
        return labels;
    }

    AppDir m_dir;
    // The notification socket is created in this directory; a short /tmp path keeps the socket
    // path within the length a Unix socket address allows.
    QTemporaryDir m_socketDir{QStringLiteral("/tmp/korva-notify-XXXXXX")};
    std::unique_ptr<NotifyListener> m_systemd;
    std::unique_ptr<ServiceProcess> m_service;
    DvrSim m_dvr;
    Captured m_watchdog;
    std::unique_ptr<Captured> m_central;
    // Picked once in initTestCase; m_pub and m_pull are reused when countersCarryOnAcrossAPush
    // starts a second central on the same ports.
    quint16 m_eventPort = 0, m_videoPort = 0, m_rtspPort = 0, m_pub = 0, m_pull = 0;
    // Wall-clock seconds taken just before the service starts, used as the lower bound for every
    // timestamp the service reports.
    double m_startedAt = 0;
};

// Builds the site that central pushes: DVR Hall with the simulator's credentials, stream Lobby
// carrying the given channels from the simulator to m_videoPort, stream Back of type 7 on
// m_rtspPort, and IO board Gate on the simulator's port.
QJsonObject tst_E2eMetrics::siteJson(const QList<int> &lobbyChannels) const
{
    QJsonArray channels;
    for (int c : lobbyChannels)
        channels.append(c);
    const QJsonObject lobby{{"id", 1}, {"name", "Lobby"}, {"dvr_id", 1}, {"in_port", m_dvr.port()},
                            {"out_port", m_videoPort}, {"channels", channels}, {"type", 0}};
    // RTSP from a port where nothing answers: the streamer runs and pings all the same.
    const QJsonObject back{{"id", 2}, {"name", "Back"}, {"dvr_id", 1}, {"in_port", freePort()},
                           {"out_port", m_rtspPort}, {"channels", QJsonArray{3}}, {"type", 7}};
    // The password is the one the simulator is started with; two tests check that it never shows
    // on the status page.
    return {{"dvrs", QJsonArray{QJsonObject{{"id", 1}, {"name", "Hall"}, {"ip", "127.0.0.1"}, {"user", "admin"},
                                            {"password", "s3cret"}}}},
            {"streams", QJsonArray{lobby, back}},
            {"ios", QJsonArray{QJsonObject{{"id", 1}, {"name", "Gate"}, {"dvr_id", 1}, {"port", m_dvr.port()},
                                           {"state", 0}, {"enabled", true}, {"events_enabled", true}}}},
            {"doors", QJsonArray()}};
}

// The raw text, when asked for, is the exact body that was parsed, so promtool checks the same
// bytes the figures come from.
Exposition tst_E2eMetrics::scrape(QByteArray *text) const
{
    const Fetched got = curl(m_eventPort, "/metrics");
    if (text)
        *text = got.body;
    return Exposition(got.body);
}

void tst_E2eMetrics::initTestCase()
{
    // promtool is needed by centralLinkAndHttpServers; checking it first stops the whole run early
    // instead of after minutes of setup.
    QVERIFY(Promtool::available());
    QVERIFY(m_dir.isValid());
    QVERIFY(m_socketDir.isValid());
    QVERIFY(m_dir.linkProgram(QStringLiteral("korva-watchdog")));
    QVERIFY(m_dir.linkProgram(QStringLiteral("Cadmill.exe")));
    // Three inputs in states 1, 0, 1 and two outputs, which ioBoardValuesAreTheDvrs compares pin
    // by pin; user and password match siteJson.
    QVERIFY(m_dvr.start({"--inputs", "3", "--outputs", "2", "--input-states", "101", "--user", "admin", "--password",
                         "s3cret", "--size", "160x90", "--channels", "4"}));

    m_eventPort = freePort();
    m_videoPort = freePort();
    m_rtspPort = freePort();
    m_pub = freePort();
    m_pull = freePort();
    const quint16 ipcPort = freePort();
    // The service sends on the port central publishes on and receives on the port central pulls
    // from; ipcPort is also given to the watchdog below.
    m_dir.writeIni({{"serverAddress", "127.0.0.1"}, {"serverSendPort", m_pub}, {"serverRecvPort", m_pull},
                    {"id", ClientId}, {"eventPort", m_eventPort}, {"ipcPort", ipcPort}});
    QFile site(m_dir.filePath("site.json"));
    QVERIFY(site.open(QIODevice::WriteOnly));
    site.write(QJsonDocument(siteJson({1, 2})).toJson());
    site.close();

    QVERIFY(m_watchdog.start(m_dir.filePath(QStringLiteral("korva-watchdog")), {"--port", QString::number(ipcPort)}));

    // systemd's part: a notification socket and a watchdog of 2 s (pings every second).
    m_systemd = std::make_unique<NotifyListener>(m_socketDir.path());
    QVERIFY(m_systemd->isValid());
    m_service = std::make_unique<ServiceProcess>(m_dir);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("NOTIFY_SOCKET", m_systemd->path());
    // 2,000,000 µs is a 2 s watchdog; pinging at half of it gives about one WATCHDOG=1 a second,
    // which statusPageAndStatusLine relies on.
    env.insert("WATCHDOG_USEC", "2000000");
    // Without WATCHDOG_PID the pings are accepted whatever process sends them.
    env.remove("WATCHDOG_PID");
    m_service->process().setProcessEnvironment(env);
    m_startedAt = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    QVERIFY(m_service->start());

    m_central = std::make_unique<Captured>();
    QVERIFY(m_central->start(binDir() + "/korva-central",
                             {"--pub-port", QString::number(m_pub), "--pull-port", QString::number(m_pull),
                              "--ping-interval", "0.2", "--site", site.fileName(), "--client", ClientId}));
    // On failure central's whole output is printed, which usually says why the push did not
    // happen.
    QVERIFY2(m_central->waitFor(QStringLiteral("pushed the site to %1").arg(ClientId)), qPrintable(m_central->output()));
    // The video port comes only from the pushed site, so this log line proves the push was
    // applied, not just sent.
    QVERIFY(m_service->waitForLog(QStringLiteral("VideoServer started on port %1").arg(m_videoPort), 20000));
}

void tst_E2eMetrics::idleSiteIsListed()
{
    // Nobody watches, nobody read the board: the series are there at 0.
    QVERIFY(waitForFigure("korva_http_listening", {{"server", "video"}, {"port", QString::number(m_videoPort)}},
                          [](double v) { return v == 1; }));
    const Exposition text = scrape();
    QVERIFY2(text.isValid(), qPrintable(text.error()));
    for (int c : {1, 2}) {
        QCOMPARE(text.value("korva_video_viewers", channel(c)), 0.0);
        QCOMPARE(text.value("korva_video_frames_sent_total", channel(c)), 0.0);
        Labels ok = channel(c);
        ok.insert("result", "ok");
        QCOMPARE(text.value("korva_video_fetches_total", ok), 0.0);
    }
    QCOMPARE(text.value("korva_io_pending_changes", gate()), 0.0);
    QCOMPARE(text.value("korva_io_polls_total", gate("result", "ok")), 0.0);
    QCOMPARE(text.value("korva_http_listening", {{"server", "events"}, {"port", QString::number(m_eventPort)}}), 1.0);
    // One push so far, from initTestCase.
    QCOMPARE(text.value("korva_config_pushes_total"), 1.0);
    // Nothing is fetched for an idle site.
    QCOMPARE(m_dvr.count("/snapshot0.jpg"), 0);
}

void tst_E2eMetrics::viewersAndFrames()
{
    // Two viewers on channel 1 and one on channel 2, so the counts below are 2 and 1.
    MjpegViewer a(m_videoPort, "/Hall/Lobby/1"), b(m_videoPort, "/Hall/Lobby/1"), c(m_videoPort, "/Hall/Lobby/2");
    QVERIFY(a.waitForPictures(3));
    QVERIFY(b.waitForPictures(3));
    QVERIFY(c.waitForPictures(2));

    const Exposition text = scrape();
    QCOMPARE(text.value("korva_video_viewers", channel(1)), 2.0);
    QCOMPARE(text.value("korva_video_viewers", channel(2)), 1.0);
    // The pictures written so far: at least what has arrived, less the one
    // picture per viewer that may still be on its way from the service's queue.
    QVERIFY(text.value("korva_video_frames_sent_total", channel(1)) >= a.pictures.size() + b.pictures.size() - 2);
    QVERIFY(text.value("korva_video_frames_sent_total", channel(2)) >= 1);
    Labels ok = channel(1), error = channel(1);
    ok.insert("result", "ok");
    error.insert("result", "error");
    // Each of a and b holds three pictures of channel 1, which took at least three successful
    // fetches.
    QVERIFY(text.value("korva_video_fetches_total", ok) >= 3);
    QCOMPARE(text.value("korva_video_fetches_total", error), 0.0);
    // Every fetch the service counts is one the DVR served (and the DVR may
    // have served one that has not completed yet).
    const double served = m_dvr.count("/snapshot0.jpg");
    QVERIFY2(text.value("korva_video_fetches_total", ok) <= served,
             qPrintable(QStringLiteral("%1 > %2").arg(text.value("korva_video_fetches_total", ok)).arg(served)));
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    const double last = text.value("korva_video_last_frame_timestamp_seconds", channel(1));
    // The last frame time must lie between the service's start and now, with 1 s of slack for
    // clocks that read in whole seconds.
    QVERIFY2(last >= m_startedAt && last <= now + 1, qPrintable(QString::number(now - last)));
    // One open connection per viewer.
    QCOMPARE(text.value("korva_http_connections", {{"server", "video"}}), 3.0);

    // The viewers leave; what they were sent is all counted.
    a.socket.abort();
    b.socket.abort();
    c.socket.abort();
    QVERIFY(waitForFigure("korva_video_viewers", channel(1), [](double v) { return v == 0; }));
    QVERIFY(waitForFigure("korva_video_viewers", channel(2), [](double v) { return v == 0; }));
    a.pump();
    b.pump();
    // The viewers are gone, so no picture can still be on its way, and the one-per-viewer slack of
    // the earlier check is dropped.
    QVERIFY(figure("korva_video_frames_sent_total", channel(1)) >= a.pictures.size() + b.pictures.size());
    QVERIFY(waitForFigure("korva_http_connections", {{"server", "video"}}, [](double v) { return v == 0; }));
}

void tst_E2eMetrics::failingFetchesShowTheirError()
{
    // The simulator now answers picture requests with an error; an empty reply means the mode was
    // not set.
    QVERIFY(!m_dvr.control("/__sim/mode?fail=1").isEmpty());
    Labels error = channel(1);
    error.insert("result", "error");
    // The baseline lets the check below count only errors caused by this viewer.
    const double before = figure("korva_video_fetches_total", error);
    {
        MjpegViewer viewer(m_videoPort, "/Hall/Lobby/1");
        QVERIFY(waitForFigure("korva_video_fetches_total", error, [&](double v) { return v >= before + 2; }));
        const QString page = QString::fromUtf8(curl(m_eventPort, "/status").body);
        // The row for channel 1 must show it as failing together with the HTTP error text.
        const QRegularExpression row("<tr><td>Hall</td><td>Lobby</td><td>1</td><td class=\"bad\">failing</td>.*"
                                     "Internal Server Error.*</tr>");
        QVERIFY2(row.match(page).hasMatch(), qPrintable(page));
        QVERIFY(!page.contains(QLatin1String("s3cret")));
    }
    // Normal answers again, and no viewer left, so the following tests start from a working DVR.
    QVERIFY(!m_dvr.control("/__sim/mode?fail=0").isEmpty());
    QVERIFY(waitForFigure("korva_video_viewers", channel(1), [](double v) { return v == 0; }));
}

void tst_E2eMetrics::ioBoardValuesAreTheDvrs()
{
    // A read request on the events port must succeed before any poll of the board is awaited.
    QCOMPARE(curl(m_eventPort, "/read?layout=1").head.left(15), QByteArray("HTTP/1.1 200 OK"));
    QVERIFY(waitForFigure("korva_io_polls_total", gate("result", "ok"), [](double v) { return v >= 1; }));
    // True only when the series of the board match the simulator's pins in number and, pin by pin,
    // in value; pin i of the string is series i+1.
    const auto matchesDvr = [this] {
        const Exposition text = scrape();
        const QString inputs = m_dvr.pins("inputs"), outputs = m_dvr.pins("outputs");
        if (text.find("korva_io_input", gate()).size() != inputs.size()
            || text.find("korva_io_output", gate()).size() != outputs.size())
            return false;
        for (int i = 0; i < inputs.size(); ++i) {
            if (text.value("korva_io_input", gate("input", QString::number(i + 1))) != inputs.mid(i, 1).toDouble())
                return false;
        }
        for (int i = 0; i < outputs.size(); ++i) {
            if (text.value("korva_io_output", gate("output", QString::number(i + 1))) != outputs.mid(i, 1).toDouble())
                return false;
        }
        return true;
    };
    QCOMPARE(m_dvr.pins("inputs"), QStringLiteral("101"));
    // Polls happen in the background, so the match is awaited rather than checked once.
    QVERIFY(waitUntil(matchesDvr, 10000));
    // A change on the board shows after the next poll.
    QVERIFY(!m_dvr.control("/__sim/input?n=2&v=1").isEmpty());
    QVERIFY(waitForFigure("korva_io_input", gate("input", "2"), [](double v) { return v == 1; }));
    QVERIFY(waitUntil(matchesDvr, 10000));
    QCOMPARE(figure("korva_io_polls_total", gate("result", "error")), 0.0);
}

void tst_E2eMetrics::pendingChangesWhileTheDvrHangs()
{
    // With the DVR holding the next poll, queued changes wait, all of them.
    const int polls = m_dvr.count("/alarm.htm");
    QVERIFY(!m_dvr.control("/__sim/mode?hang=1").isEmpty());
    // A new poll has arrived and is being held, so the board is busy and the changes below have to
    // queue.
    QVERIFY(waitUntil([&] { return m_dvr.count("/alarm.htm") > polls; }, 10000));
    // The change is answered at once even though it only waits in the queue.
    QCOMPARE(curl(m_eventPort, "/1?outputs=1,1").body, QByteArray("DONE\r\n"));
    QCOMPARE(curl(m_eventPort, "/1?outputs=2,1").body, QByteArray("DONE\r\n"));
    QCOMPARE(figure("korva_io_pending_changes", gate()), 2.0);
    const QString page = QString::fromUtf8(curl(m_eventPort, "/status").body);
    // Inputs as left by the previous test, both outputs still off, and 2 changes pending.
    QVERIFY2(QRegularExpression("<tr><td>Hall</td><td>Gate</td>.*<td>1=1 2=1 3=1</td><td>1=0 2=0</td><td>2</td>")
                 .match(page)
                 .hasMatch(),
             qPrintable(page));

    // The DVR answers again: one change per poll, then both outputs are on.
    QVERIFY(!m_dvr.control("/__sim/mode?hang=0").isEmpty());
    QVERIFY(waitForFigure("korva_io_pending_changes", gate(), [](double v) { return v == 0; }));
    // Both queued changes have reached the simulator: outputs 1 and 2 are on, and they stay on for
    // the rest of the run.
    QVERIFY(waitUntil([&] { return m_dvr.pins("outputs") == QLatin1String("11"); }, 10000));
    QVERIFY(waitForFigure("korva_io_output", gate("output", "2"), [](double v) { return v == 1; }));
    QCOMPARE(figure("korva_io_output", gate("output", "1")), 1.0);
}

void tst_E2eMetrics::streamerLaunchedAndUp()
{
    const Labels port{{"port", QString::number(m_rtspPort)}};
    // About 20 s after the list was built the watchdog launches it; once it
    // pings, the service counts it up.
    QVERIFY2(waitForFigure("korva_streamer_up", port, [](double v) { return v == 1; }, 60000),
             qPrintable(m_watchdog.output()));
    const Exposition text = scrape();
    QCOMPARE(text.value("korva_streamer_up", port), 1.0);
    // Every launch the service counts matches one request it logged to the watchdog.
    QCOMPARE(text.value("korva_streamer_launches_total", port),
             double(m_service->countLog(QStringLiteral("Requesting watchdog to start slave %1").arg(m_rtspPort))));
    QVERIFY(text.value("korva_streamer_launches_total", port) >= 1);
    // The Back stream is the only one served by a streamer.
    QCOMPARE(text.find("korva_streamer_up").size(), 1);
}

void tst_E2eMetrics::centralLinkAndHttpServers()
{
    // A bad request on the events port.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_eventPort);
    QVERIFY(socket.waitForConnected(5000));
    // A request line with an extra word after the version is malformed and must get a 400.
    socket.write("GET / HTTP/1.0 extra\r\n\r\n");
    QVERIFY(waitUntil([&] { return socket.readAll().contains("400"); }, 5000));
    socket.abort();
    const Labels events{{"server", "events"}, {"port", QString::number(m_eventPort)}};
    // Only the scrape's own connection is left.
    QVERIFY(waitForFigure("korva_http_connections", events, [](double v) { return v == 1; }));

    QByteArray raw;
    const Exposition text = scrape(&raw);
    QString report;
    // On failure promtool's report is printed.
    QVERIFY2(Promtool::check(raw, &report), qPrintable(report));
    const Fetched fetched = curl(m_eventPort, "/metrics");
    // 0.0.4 is the version of the Prometheus text format.
    QVERIFY(fetched.header("Content-Type").startsWith("text/plain; version=0.0.4"));

    QCOMPARE(text.value("korva_http_bad_requests_total", events), 1.0);
    // The earlier slots made well over ten requests on this port.
    QVERIFY(text.value("korva_http_requests_total", events) >= 10);
    QCOMPARE(text.value("korva_http_listening", events), 1.0);

    // Every pong Central printed answered a ping the service counted.
    const int pongs = m_central->count(QStringLiteral("pong from %1").arg(ClientId));
    QVERIFY(pongs >= 1);
    // Every pong central printed answers a ping the service counted, so the counter cannot be
    // lower.
    QVERIFY2(text.value("korva_central_pings_total") >= pongs,
             qPrintable(QStringLiteral("%1 < %2").arg(text.value("korva_central_pings_total")).arg(pongs)));
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    // Central pings every 0.2 s, so the last ping is at most a few seconds old.
    QVERIFY(text.value("korva_central_last_ping_timestamp_seconds") > now - 5);
    QVERIFY(text.value("korva_config_last_push_timestamp_seconds") >= m_startedAt);
    QCOMPARE(text.value("korva_config_pushes_total"), 1.0);

    QCOMPARE(text.value("korva_build_info", {{"version", "1.0.0"}}), 1.0);
    QVERIFY(text.value("process_resident_memory_bytes") > 1e6);
    QVERIFY(text.value("process_open_fds") > 5);
    QVERIFY(text.value("process_max_fds") >= text.value("process_open_fds"));
    const double start = text.value("process_start_time_seconds");
    // 2 s of slack below the recorded start.
    QVERIFY2(start >= m_startedAt - 2 && start <= now, qPrintable(QString::number(start - m_startedAt)));
}

void tst_E2eMetrics::statusPageAndStatusLine()
{
    const Fetched fetched = curl(m_eventPort, "/status");
    QCOMPARE(fetched.header("Content-Type"), QByteArray("text/html; charset=utf-8"));
    const QString page = QString::fromUtf8(fetched.body);
    // One digit for the live channels, since either of the two may have a frame at that moment; no
    // viewers are left and the one streamer is up.
    const QRegularExpression summary("<p id=\"summary\">(\\d)/2 channels live, 0 viewers, 1/1 streamers, "
                                     "Central \\d s ago</p>");
    QVERIFY2(summary.match(page).hasMatch(), qPrintable(page));
    QVERIFY(page.contains(QLatin1String("<tr><td>Hall</td><td>Lobby</td><td>2</td><td class=\"good\">live</td>")));
    QVERIFY(page.contains(QLatin1String("<tr><td>Hall</td><td>Gate</td><td class=\"good\">polled</td>")));
    QVERIFY(page.contains(QStringLiteral("<tr><td>%1</td><td class=\"good\">up</td>").arg(m_rtspPort)));
    QVERIFY(page.contains(QStringLiteral("<tr><td>video</td><td>%1</td><td class=\"good\">listening</td>").arg(m_videoPort)));
    QVERIFY(page.contains(QStringLiteral("<tr><td>events</td><td>%1</td><td class=\"good\">listening</td>").arg(m_eventPort)));
    QVERIFY(!page.contains(QLatin1String("s3cret")));

    // systemd heard the same line, refreshed with the watchdog pings.
    const QRegularExpression status("^STATUS=\\d/2 channels live, 0 viewers, 1/1 streamers, Central \\d s ago$");
    // The status line is refreshed with the watchdog pings, so it is awaited for up to ten of
    // them.
    QVERIFY(waitUntil([&] {
        const QList<QByteArray> states = m_systemd->states();
        return std::any_of(states.cbegin(), states.cend(),
                           [&](const QByteArray &s) { return status.match(QString::fromUtf8(s)).hasMatch(); });
    }, 10000));
    const QList<QByteArray> states = m_systemd->states();
    QCOMPARE(states.value(0), QByteArray("READY=1"));
    // The service reports its status before it has any site, so the first line counts 0 of 0
    // channels.
    QVERIFY(states.value(1).startsWith("STATUS=0/0 channels live"));  // before the push
    // With a ping about each second, three have come long before this point.
    QVERIFY(states.count("WATCHDOG=1") >= 3);
}

void tst_E2eMetrics::countersCarryOnAcrossAPush()
{
    const Exposition before = scrape();
    // The baseline for the checks after the push, which must not fall below it.
    const double sent = before.value("korva_video_frames_sent_total", channel(1));
    const double polls = before.value("korva_io_polls_total", gate("result", "ok"));
    QVERIFY(sent > 0);

    // Central pushes again, now without channel 2.
    m_central->stop();
    QFile site(m_dir.filePath("site2.json"));
    QVERIFY(site.open(QIODevice::WriteOnly));
    site.write(QJsonDocument(siteJson({1})).toJson());
    site.close();
    Captured again;
    QVERIFY(again.start(binDir() + "/korva-central",
                        {"--pub-port", QString::number(m_pub), "--pull-port", QString::number(m_pull),
                         "--ping-interval", "0.2", "--site", site.fileName(), "--client", ClientId, "--once"}));
    QVERIFY2(again.waitFor(QStringLiteral("pushed the site to %1").arg(ClientId)), qPrintable(again.output()));
    // Exactly the second push; a higher count would mean a push was repeated.
    QVERIFY(waitForFigure("korva_config_pushes_total", {}, [](double v) { return v == 2; }));
    QVERIFY(m_service->waitForLog(QStringLiteral("VideoServer started on port %1").arg(m_videoPort)));
    // Channel 2 is no longer in the site, so its series must vanish rather than stay at a last
    // value.
    QVERIFY(waitUntil([&] { return scrape().find("korva_video_viewers", channel(2)).isEmpty(); }));

    const Exposition after = scrape();
    // Counters carry on: channel 1 never starts again from 0.
    QVERIFY(after.value("korva_video_frames_sent_total", channel(1)) >= sent);
    QVERIFY(after.find("korva_video_frames_sent_total", channel(2)).isEmpty());
    QVERIFY(after.value("korva_io_polls_total", gate("result", "ok")) >= polls);
    QCOMPARE(after.value("korva_io_pending_changes", gate()), 0.0);
    // The video server restarted on the same port, and it is listed once, not once per start.
    QCOMPARE(after.find("korva_http_listening", {{"server", "video"}}).size(), 1);
    const QString page = QString::fromUtf8(curl(m_eventPort, "/status").body);
    QVERIFY(!page.contains(QLatin1String("<td>Lobby</td><td>2</td>")));
    QVERIFY(page.contains(QLatin1String("<td>Lobby</td><td>1</td>")));
}

void tst_E2eMetrics::cleanupTestCase()
{
    // Central first, so it cannot push to a service that is shutting down.
    if (m_central)
        m_central->stop();
    if (m_service)
        QCOMPARE(m_service->terminate(15000), 0);
    m_watchdog.stop();
}

QTEST_GUILESS_MAIN(tst_E2eMetrics)
#include "tst_e2e_metrics.moc"
