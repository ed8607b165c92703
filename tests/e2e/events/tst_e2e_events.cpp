/*
 * End-to-end tests of the events HTTP port of korva-service, driven over raw sockets against a
 * real service process. initTestCase starts the DVR simulator and rewrites the example site so its
 * first IO board points at it. It then starts the service and has korva-central push that
 * configuration once and generate the IO page. The test slots share that one service and simulator
 * and run in declaration order. Several of them reset the simulator's counters first, then wait
 * for a number of board polls before checking the simulator's request counts and output string.
 * openFileLimit starts a second service of its own under a file-descriptor limit.
 */
#include "RawTestClient.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <signal.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

// Written into the service ini as its id and passed to korva-central as --client, so both sides
// use the same value.
const QString ClientId = QStringLiteral("site-events");

// One HTTP/1.1 exchange over a plain socket, so that the request target
// goes out exactly as written (no client-side clean-up of "..").
struct Reply
{
    // Everything before the blank line, status line included, with its line breaks.
    QByteArray head;
    // Exactly Content-Length bytes; stays empty when the header is missing.
    QByteArray body;
    // Set only once the headers and the full declared body have arrived; false after a failed
    // connect or an early close.
    bool complete = false;

    // Case-insensitive match on the header name, returning the first matching line's value.
    // trimmed() also drops the '\r' left by splitting on '\n'.
    QByteArray header(const QByteArray &name) const
    {
        for (const QByteArray &line : head.split('\n')) {
            // colon > 0 skips lines that start with ':' and the status line, which has no colon.
            const int colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
                return line.mid(colon + 1).trimmed();
        }
        // Callers use an empty result to assert that a header was not sent at all.
        return {};
    }
};

// headers: further header lines, each ending in CR LF.
Reply httpRequest(quint16 port, const QByteArray &method, const QByteArray &target, const QByteArray &headers = {})
{
    // Returns an incomplete Reply if the connection is not made within 5 s.
    Reply reply;
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(5000))
        return reply;
    // The target is written byte for byte, so "..", "%2e" and "%5c" reach the server undecoded.
    // Extra headers go before "Connection: close" and the terminating blank line.
    socket.write(method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n" + headers
                 + "Connection: close\r\n\r\n");
    QByteArray data;
    // Stops when the body is complete, or when the server has closed before that.
    waitUntil([&] {
        data += socket.readAll();
        const int end = data.indexOf("\r\n\r\n");
        // No end of headers yet: keep waiting unless the peer has gone.
        if (end < 0)
            return socket.state() == QAbstractSocket::UnconnectedState;
        reply.head = data.left(end);
        // A missing Content-Length reads as 0, so a HEAD reply completes as soon as its headers
        // arrive. Example: end = 100, 110 bytes read, length 6 gives 110 - 100 - 4 = 6, so the
        // body is mid(104, 6).
        const int length = reply.header("Content-Length").toInt();
        if (data.size() - end - 4 < length)
            return socket.state() == QAbstractSocket::UnconnectedState;
        reply.body = data.mid(end + 4, length);
        reply.complete = true;
        return true;
    });
    return reply;
}

Reply httpGet(quint16 port, const QByteArray &target)
{
    return httpRequest(port, "GET", target);
}

// The simulated DVR, started on a free port.
class DvrSim
{
public:
    // "--port 0" lets the simulator choose a port, which it reports in its first stdout line.
    bool start(const QStringList &args)
    {
        process.setProgram(binDir() + "/korva-dvr-sim");
        process.setArguments(QStringList{"--port", "0"} + args);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start();
        QByteArray out;
        // Ends on the first full line or on the process exiting, whichever comes first.
        const bool up = waitUntil([&] {
            out += process.readAllStandardOutput();
            return out.contains('\n') || process.state() == QProcess::NotRunning;
        });
        const QRegularExpressionMatch m =
            QRegularExpression("listening on 127\\.0\\.0\\.1:(\\d+)").match(QString::fromUtf8(out));
        // Stays 0 when the line is missing; start() then returns false.
        port = quint16(m.captured(1).toUInt());
        return up && m.hasMatch();
    }
    // Asks the simulator to stop, and kills it if it has not exited after 5 s.
    ~DvrSim()
    {
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished(5000);
    }
    // Empty object when the reply is incomplete or its body is not a JSON object.
    QJsonObject control(const QByteArray &target) const
    {
        return QJsonDocument::fromJson(httpGet(port, target).body).object();
    }
    QJsonObject stats() const { return control("/__sim/stats"); }
    // The key is a request path as counted by the simulator; an uncounted path gives 0.
    int count(const QString &key) const { return stats().value(key).toInt(); }
    // The counted update requests (alarm page with a query).
    QStringList updates() const
    {
        // The backslash-escaped '?' keeps plain polls ("/alarm.htm") out of this list. Stats are a
        // JSON object, so two identical update URLs would show as one key.
        QStringList keys = stats().keys().filter(QRegularExpression("^/alarm\\.htm\\?"));
        return keys;
    }
    // One character per output, output 1 first; e.g. "0100000000" after output 2 was switched on.
    QString outputs() const { return control("/__sim/io").value("outputs").toString(); }

    QProcess process;
    quint16 port = 0;
};

QByteArray wire(const QByteArray &body)
{
    // The server ends every buffered body with a line break of its own.
    return body + "\r\n";
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // On failure, yields text naming the path, so a comparison with expected content fails and
    // shows which file was missing.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable " + path.toUtf8() + ">");
}

// CPU time (user + system) of a process so far, in milliseconds.
qint64 cpuMs(qint64 pid)
{
    // -1 when the process no longer exists.
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = file.readAll();
    // Fields after the command name, which is in parentheses.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    // With the state as index 0, utime and stime (stat fields 14 and 15) are indices 11 and 12,
    // counted in clock ticks. Example: 250 ticks at 100 ticks per second give 2500 ms.
    return (fields.value(11).toLongLong() + fields.value(12).toLongLong()) * 1000 / sysconf(_SC_CLK_TCK);
}

// The read body for a board with no scraped values: empty inp, out and state objects.
const QByteArray EmptyRead = "{\"inp\":{\n}\n, \"out\":{\n}\n, \"state\":{\n}\n}";

} // namespace

// The real korva-service from a temporary folder, configured by
// korva-central with the example site, its IO board on the simulated DVR.
class TestE2eEvents : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void firstReadIsEmptyAndStartsPolling();
    void laterReadsShowTheScrapedValues();
    void setEventUpdatesTheDvrOnTheNextPoll();
    void twoChangesDrainOnTwoPolls();
    void malformedOutputsQueueNothing();
    void setEventsFromOtherPagesAndHeadChangeNothing();
    void indexPage();
    void staticFiles();
    void staticFilesStayInsideThePageFolder();
    void generatedPageClickSwitchesAnOutput();
    void silentDvrKeepsTheServiceResponsive();
    void hiddenRequestsNeverRun();
    void openFileLimit();
    void cleanupTestCase();

private:
    // Plain GET on the service's events port.
    Reply get(const QByteArray &target) const { return httpGet(m_eventPort, target); }
    QByteArray readBody() const { return get("/read?layout=1").body; }
    // Expected update query: the simulator's fixed inputs, then the given outputs string (which
    // must end in '&'), then the rdm digits as capture 1.
    QString updatePattern(const QString &outputs) const
    {
        return QStringLiteral("^/alarm\\.htm\\?gpi1=1&gpi2=0&%1rdm=(\\d+)$").arg(outputs);
    }
    // Waits until the simulated DVR has served `polls` more alarm pages.
    bool waitForPolls(int polls, int timeoutMs = 10000) const
    {
        // Counted from the current total, so polls served before the call do not count.
        const int start = m_dvr.count("/alarm.htm");
        return waitUntil([&] { return m_dvr.count("/alarm.htm") >= start + polls; }, timeoutMs);
    }

    AppDir m_dir;
    // Created in initTestCase, terminated and deleted in cleanupTestCase.
    ServiceProcess *m_service = nullptr;
    DvrSim m_dvr;
    quint16 m_eventPort = 0;
    // The page template's bytes; the generated Gate.html must equal it exactly.
    QByteArray m_page;
};

void TestE2eEvents::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Two inputs and ten outputs; the expected reads and update queries below depend on these
    // counts.
    QVERIFY(m_dvr.start({"--inputs", "2", "--outputs", "10", "--input-states", "10", "--user", "admin",
                         "--password", "admin"}));

    // The example site, its board on the simulated DVR, its streams on free ports.
    QFile example(QStringLiteral(KORVA_SOURCE_DIR "/examples/site.json"));
    QVERIFY(example.open(QIODevice::ReadOnly));
    QJsonObject root = QJsonDocument::fromJson(example.readAll()).object();
    QJsonArray ios = root.value("ios").toArray();
    // QJsonArray holds values, so the edited board has to be written back with replace() and the
    // array re-inserted into root.
    QJsonObject gate = ios.at(0).toObject();
    QCOMPARE(gate.value("name").toString(), QStringLiteral("Gate"));
    gate.insert("port", m_dvr.port);
    ios.replace(0, gate);
    root.insert("ios", ios);
    moveStreamsToFreePorts(root);
    QFile site(m_dir.filePath("site.json"));
    QVERIFY(site.open(QIODevice::WriteOnly));
    site.write(QJsonDocument(root).toJson());
    site.close();

    // The same two ports go into the service ini and onto central's command line.
    const quint16 pub = freePort(), pull = freePort();
    m_eventPort = freePort();
    m_dir.writeIni({{"serverAddress", "127.0.0.1"}, {"serverSendPort", pub}, {"serverRecvPort", pull},
                    {"id", ClientId}, {"eventPort", m_eventPort}, {"ipcPort", freePort()}});
    m_service = new ServiceProcess(m_dir);
    QVERIFY(m_service->start());

    const QString page = QStringLiteral(KORVA_SOURCE_DIR "/examples/io-page.html");
    m_page = readFile(page);
    QProcess central;
    central.setProcessChannelMode(QProcess::MergedChannels);
    central.start(binDir() + "/korva-central",
                  {"--pub-port", QString::number(pub), "--pull-port", QString::number(pull), "--ping-interval", "0.2",
                   "--site", site.fileName(), "--client", ClientId, "--generate-io", "1=" + page, "--once"});
    // central must exit by itself within 30 s with code 0; its merged output becomes the failure
    // message.
    QVERIFY(central.waitForFinished(30000));
    QVERIFY2(central.exitCode() == 0, central.readAll().constData());

    QVERIFY(m_service->waitForLog("\"  Generating: " + m_dir.path() + "/html/Hall/Gate.html\""));
    // The log line can appear before the file is fully written, so wait for the content too.
    QVERIFY(waitUntil([&] { return readFile(m_dir.filePath("html/Hall/Gate.html")) == m_page; }));
}

void TestE2eEvents::firstReadIsEmptyAndStartsPolling()
{
    // Until the pushed configuration has restarted the events server, it
    // knows no board and lists the configured ones (none) instead.
    QCOMPARE(m_dvr.count("/alarm.htm"), 0);
    QByteArray first;
    QVERIFY(waitUntil([&] {
        first = readBody();
        // Retry while the server answers with nothing or with the layout list it serves before the
        // pushed configuration applies.
        return !first.isEmpty() && !first.startsWith("Available layouts:");
    }));
    QCOMPARE(first, wire(EmptyRead));
    // That read started the polling of the board.
    QVERIFY(waitForPolls(1));
}

void TestE2eEvents::laterReadsShowTheScrapedValues()
{
    QVERIFY(waitForPolls(1));
    // Output keys come back sorted as strings, so "10" follows "1"; both state values are 1.
    const QByteArray expected = "{\"inp\":{\n    \"1\": 1,\n    \"2\": 0\n}\n, "
                                "\"out\":{\n    \"1\": 0,\n    \"10\": 0,\n    \"2\": 0,\n    \"3\": 0,\n"
                                "    \"4\": 0,\n    \"5\": 0,\n    \"6\": 0,\n    \"7\": 0,\n    \"8\": 0,\n"
                                "    \"9\": 0\n}\n, "
                                "\"state\":{\n    \"1\": 1,\n    \"2\": 1\n}\n}";
    const Reply reply = get("/read?layout=1");
    QCOMPARE(reply.body, wire(expected));
    // Read replies carry no Content-Type header, unlike static files.
    QVERIFY(reply.header("Content-Type").isEmpty());
    QCOMPARE(reply.header("Server"), QByteArray("SimpleServer"));
}

void TestE2eEvents::setEventUpdatesTheDvrOnTheNextPoll()
{
    // Clears the counters so updates() only shows this test's requests.
    m_dvr.control("/__sim/reset");
    // "2,1" means output 2, value 1; the reply is "DONE" before the DVR has seen anything.
    QCOMPARE(get("/1?outputs=2,1").body, wire("DONE"));
    QVERIFY(m_service->waitForLog("\" Set event: /1\""));
    QVERIFY(waitUntil([&] { return m_dvr.updates().size() == 1; }));
    const QString update = m_dvr.updates().value(0);
    const QRegularExpressionMatch m =
        QRegularExpression(updatePattern("gpo1=0&gpo2=1&gpo3=0&gpo4=0&gpo5=0&gpo6=0&gpo7=0&gpo8=0&gpo9=0&gpo10=0&"))
            .match(update);
    QVERIFY2(m.hasMatch(), qPrintable(update));
    // The rdm value must stay below 10000.
    QVERIFY(m.captured(1).toInt() < 10000);
    QVERIFY(m_service->waitForLog(QStringLiteral("\"Updater url: http://127.0.0.1:%1%2\"").arg(m_dvr.port).arg(update)));
    QVERIFY(m_service->waitForLog("  Door's state updated!"));
    // Output 2 is now on: position 2 of the string is '1'.
    QCOMPARE(m_dvr.outputs(), QStringLiteral("0100000000"));
    // The next poll reads the new output back.
    QVERIFY(waitUntil([&] { return readBody().contains("\"2\": 1"); }, 10000));
}

void TestE2eEvents::twoChangesDrainOnTwoPolls()
{
    m_dvr.control("/__sim/reset");
    QCOMPARE(get("/1?outputs=3,1").body, wire("DONE"));
    QCOMPARE(get("/1?outputs=4,1").body, wire("DONE"));
    // Each change waits for its own poll, so two polls are needed; 12 s allows for them.
    QVERIFY(waitUntil([&] { return m_dvr.updates().size() == 2; }, 12000));
    const QStringList updates = m_dvr.updates();
    // Each merged with the outputs read by its own poll: the second carries
    // the first change, read back from the DVR in between.
    const QString first = updatePattern("gpo1=0&gpo2=1&gpo3=1&gpo4=0&gpo5=0&gpo6=0&gpo7=0&gpo8=0&gpo9=0&gpo10=0&");
    const QString second = updatePattern("gpo1=0&gpo2=1&gpo3=1&gpo4=1&gpo5=0&gpo6=0&gpo7=0&gpo8=0&gpo9=0&gpo10=0&");
    QVERIFY2(updates.filter(QRegularExpression(first)).size() == 1, qPrintable(updates.join('\n')));
    QVERIFY2(updates.filter(QRegularExpression(second)).size() == 1, qPrintable(updates.join('\n')));
    QVERIFY(m_dvr.count("/alarm.htm") >= 2);
    // Output 2 is still on from the previous test, so outputs 2, 3 and 4 read as set.
    QVERIFY(waitUntil([&] { return m_dvr.outputs() == QStringLiteral("0111000000"); }));
}

void TestE2eEvents::malformedOutputsQueueNothing()
{
    m_dvr.control("/__sim/reset");
    // A separator other than a comma, an empty value, a non-number, an oversized value, value 2,
    // output 11 and a negative output; each must get a 400 with a "Refused: " body.
    for (const QByteArray target : {"/1?outputs=1,1|2", "/1?outputs=", "/1?outputs=x,1", "/1?outputs=1,99999999999",
                                    "/1?outputs=1,2", "/1?outputs=11,1", "/1?outputs=-1,1"}) {
        const Reply reply = get(target);
        QVERIFY2(reply.head.startsWith("HTTP/1.1 400 "), (target + " -> " + reply.head).constData());
        QVERIFY2(reply.body.startsWith("Refused: "), reply.body.constData());
    }
    // The board has outputs 1 to 10, read from the DVR: 11 is none of them.
    QCOMPARE(get("/1?outputs=11,1").body, wire("Refused: output 11 is not on the board"));
    // Two full polls with no update query show that nothing was queued.
    QVERIFY(waitForPolls(2));
    QVERIFY2(m_dvr.updates().isEmpty(), qPrintable(m_dvr.updates().join('\n')));
    // An id that is no board falls through to the index.
    QVERIFY(get("/9?outputs=1,1").body.startsWith("<!DOCTYPE html>"));
}

void TestE2eEvents::setEventsFromOtherPagesAndHeadChangeNothing()
{
    m_dvr.control("/__sim/reset");
    // The Origin header the generated page itself sends, matching the events port.
    const QByteArray own = "Origin: http://127.0.0.1:" + QByteArray::number(m_eventPort) + "\r\n";
    // What a browser sends for an image tag or a form on a page elsewhere.
    const QList<QPair<QByteArray, QByteArray>> elsewhere = {
        {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n",
         "Refused: sent by a page of another site"},
        {"Sec-Fetch-Site: same-site\r\n", "Refused: sent by a page of another origin"},
        {"Origin: http://127.0.0.1:" + QByteArray::number(freePort()) + "\r\n",
         "Refused: sent by a page of another origin"},
        {"Origin: http://guard-portal.example\r\nSec-Fetch-Site: cross-site\r\n",
         "Refused: sent by a page of another site"},
    };
    for (const auto &item : elsewhere) {
        const Reply reply = httpRequest(m_eventPort, "GET", "/1?outputs=5,1", item.first);
        QVERIFY2(reply.head.startsWith("HTTP/1.1 403 "), reply.head.constData());
        QCOMPARE(reply.body, wire(item.second));
        QCOMPARE(reply.header("Content-Type"), QByteArray("text/plain"));
    }
    // Only the cross-site refusal is checked in the log.
    QVERIFY(m_service->waitForLog("\"  Set event refused: sent by a page of another site\""));
    // A HEAD carries nothing out, allowed or not.
    QVERIFY(httpRequest(m_eventPort, "HEAD", "/1?outputs=6,1").head.startsWith("HTTP/1.1 200 "));
    QVERIFY(httpRequest(m_eventPort, "HEAD", "/1?outputs=6,1", "Sec-Fetch-Site: cross-site\r\n")
                .head.startsWith("HTTP/1.1 403 "));
    QVERIFY(waitForPolls(2));
    QVERIFY2(m_dvr.updates().isEmpty(), qPrintable(m_dvr.updates().join('\n')));
    // Outputs 5 and 6 (positions 4 and 5) are both still off.
    QCOMPARE(m_dvr.outputs().mid(4, 2), QStringLiteral("00"));

    // The IO page's own request goes through.
    const Reply page = httpRequest(m_eventPort, "GET", "/1?outputs=5,1", "Sec-Fetch-Site: same-origin\r\n" + own);
    QCOMPARE(page.body, wire("DONE"));
    QVERIFY(waitUntil([&] { return m_dvr.outputs().mid(4, 1) == QStringLiteral("1"); }, 10000));
}

void TestE2eEvents::indexPage()
{
    const QByteArray index = "<!DOCTYPE html><html><head><title>Index</title><body><h1>List of Layouts:</h1><ol>"
                             "<li><a href=\"/Hall/Gate.html\">/Hall/Gate</a></li></ol></body></html>";
    // Unknown paths, the upper-case .HTML and "/read/" with its trailing slash all get the index
    // page.
    for (const QByteArray target : {"/", "/favicon.ico", "/Hall/Gate.HTML", "/read/"}) {
        const Reply reply = get(target);
        QVERIFY2(reply.body == wire(index), target.constData());
        QVERIFY(reply.header("Content-Type").isEmpty());
    }
    // "/read" without a layout gives an empty body; a non-numeric layout gives the layout list, "1
    // - Gate".
    QCOMPARE(get("/read").body, wire(""));
    QCOMPARE(get("/read?layout=abc").body, wire("Available layouts:\r\n- 1 - Gate\r\n"));
}

void TestE2eEvents::staticFiles()
{
    const QString html = m_dir.filePath("html");
    QFile css(html + "/style.css");
    QVERIFY(css.open(QIODevice::WriteOnly));
    css.write("body { color: red; }\n");
    css.close();
    // A directory named like a page, to reach the "couldn't be open" branch.
    QVERIFY(QDir().mkpath(html + "/Hall/folder.html"));

    Reply reply = get("/Hall/Gate.html");
    QCOMPARE(reply.body, wire(m_page));
    QCOMPARE(reply.header("Content-Type"), QByteArray("text/html"));
    // The logged path joins the html folder and the target, hence the double slash.
    QVERIFY(m_service->waitForLog("\"" + m_dir.path() + "/html//Hall/Gate.html\""));
    // Layout number 1 serves the same page as its name.
    QCOMPARE(get("/Hall/1.html").body, wire(m_page));
    reply = get("/style.css");
    QCOMPARE(reply.body, wire("body { color: red; }\n"));
    QCOMPARE(reply.header("Content-Type"), QByteArray("text/css"));

    reply = get("/Hall/Door.html");
    QCOMPARE(reply.body, wire("Requested file /Hall/Door.html couldn't be found !"));
    QCOMPARE(reply.header("Content-Type"), QByteArray("text/plain"));
    reply = get("/Hall/folder.html");
    QCOMPARE(reply.body, wire("Requested file /Hall/folder.html couldn't be open for reading !"));
    QCOMPARE(reply.header("Content-Type"), QByteArray("text/plain"));
    // Escaped names are decoded before the look-up.
    QCOMPARE(get("/Hall/%47ate.html").body, wire(m_page));
}

void TestE2eEvents::staticFilesStayInsideThePageFolder()
{
    QFile secret(m_dir.filePath("secret.html"));
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write("secret");
    secret.close();
    // A link inside the page folder pointing to a file outside it.
    QVERIFY(QFile::link(m_dir.filePath("secret.html"), m_dir.filePath("html/link.html")));
    // Each pair is the raw target and the decoded path quoted back in the reply. Every one must be
    // answered as not found and never with the secret file's content.
    const QList<QPair<QByteArray, QByteArray>> refused = {
        {"/../secret.html", "/../secret.html"},
        {"/%2e%2e/secret.html", "/../secret.html"},
        {"/Hall/..%2f..%2fsecret.html", "/Hall/../../secret.html"},
        {"/Hall%5c..%5c..%5csecret.html", "/Hall\\..\\..\\secret.html"},
        {"/link.html", "/link.html"},
    };
    for (const auto &item : refused) {
        const Reply reply = get(item.first);
        QVERIFY2(reply.body == wire("Requested file " + item.second + " couldn't be found !"),
                 (item.first + " -> " + reply.body).constData());
        QCOMPARE(reply.header("Content-Type"), QByteArray("text/plain"));
    }
}

void TestE2eEvents::generatedPageClickSwitchesAnOutput()
{
    // The request the page's switch makes for output 1.
    QVERIFY(m_page.contains("fetch('/' + LAYOUT + '?outputs=' + output + ',' + value"));
    QVERIFY(m_page.contains("fetch('/read?layout=' + LAYOUT"));
    QVERIFY(m_page.contains("var LAYOUT = 1;"));
    QCOMPARE(get("/1?outputs=1,1").body, wire("DONE"));
    QVERIFY(waitUntil([&] { return m_dvr.outputs().startsWith('1'); }, 10000));
    QVERIFY(waitUntil([&] { return readBody().contains("\"out\":{\n    \"1\": 1,"); }, 10000));
    // And an input that changes on the DVR shows in the next reads.
    m_dvr.control("/__sim/input?n=2&v=1");
    QVERIFY(waitUntil([&] { return readBody().startsWith("{\"inp\":{\n    \"1\": 1,\n    \"2\": 1\n}"); }, 10000));
}

void TestE2eEvents::silentDvrKeepsTheServiceResponsive()
{
    // The simulator stops answering, so the service's fetch stays pending.
    m_dvr.control("/__sim/mode?hang=1");
    QVERIFY(waitForPolls(1));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(get("/").body.startsWith("<!DOCTYPE html>"));
    // Reads keep serving the last good values while the fetch hangs.
    QVERIFY(readBody().startsWith("{\"inp\":{\n    \"1\": 1,"));  // the last good values
    // Both requests must be answered within 3 s despite the hung fetch.
    QVERIFY(clock.elapsed() < 3000);
    QVERIFY(m_service->waitForLog("void HttpEvents::onFetchError(QString)", 20000));
    QVERIFY(m_service->waitForLog("\"  Fetching error: ", 1000));
    // Resume answering so later tests get polls again.
    m_dvr.control("/__sim/mode?hang=0");
    QVERIFY(waitForPolls(1, 15000));
}

void TestE2eEvents::hiddenRequestsNeverRun()
{
    // A refused request whose body holds a set event, sent directly and as
    // a proxy in front forwards a 40,000-byte body of them: a 400, the end
    // of the connection, and no output changes.
    QVERIFY(waitUntil([&] { return readBody().startsWith("{\"inp\""); }));  // the board is polled
    m_dvr.control("/__sim/reset");
    // Baseline count, so only set events logged by this test are noticed.
    const int setEvents = m_service->countLog(QStringLiteral("\" Set event: "));
    const QByteArray hidden("GET /1?outputs=2,1 HTTP/1.1\r\nHost: a\r\n\r\n");

    RawTestClient apart;
    QVERIFY(apart.connectTo(m_eventPort));
    // Declares a 40-byte body without sending it. The server must answer 400 and close before the
    // hidden request below is written.
    QVERIFY(apart.send("POST /read HTTP/1.0\r\nContent-Length: 40\r\n\r\n"));
    QVERIFY(apart.waitForClosed());
    QVERIFY2(apart.received().startsWith("HTTP/1.1 400 Bad request !\r\n"), apart.received().constData());
    QVERIFY(apart.received().contains("\r\nConnection: close\r\n"));
    apart.send(hidden);
    apart.close();

    QByteArray padded;
    // Each padded request is 149 bytes, so 269 copies give 40081 bytes.
    while (padded.size() < 40000)
        padded += "GET /1?outputs=4,1 HTTP/1.1\r\nHost: a\r\nX-Pad: " + QByteArray(100, 'p') + "\r\n\r\n";
    RawTestClient together;
    QVERIFY(together.connectTo(m_eventPort));
    together.send("POST /read HTTP/1.0\r\nContent-Length: " + QByteArray::number(padded.size()) + "\r\n\r\n" + padded);
    QVERIFY(together.waitForClosed());
    QVERIFY(together.received().startsWith("HTTP/1.1 400 Bad request !\r\n"));
    // Only one response: none of the requests carried in the body got an answer.
    QCOMPARE(together.received().count("HTTP/1.1 "), 1);
    together.close();

    // Two polls later (each would carry a queued change): none was queued.
    QVERIFY(waitForPolls(2));
    QVERIFY2(m_dvr.updates().isEmpty(), qPrintable(m_dvr.updates().join('\n')));
    // The service log shows no set event from either connection.
    QCOMPARE(m_service->countLog(QStringLiteral("\" Set event: ")), setEvents);
}

void TestE2eEvents::openFileLimit()
{
    // A service of its own, started with 100 file descriptors; 150 idle
    // connections from one host to its events port.
    AppDir dir;
    QVERIFY(dir.isValid());
    const quint16 eventPort = freePort();
    dir.writeIni({{"serverAddress", "127.0.0.1"}, {"serverSendPort", freePort()}, {"serverRecvPort", freePort()},
                  {"id", "site-events-limited"}, {"eventPort", eventPort}, {"ipcPort", freePort()}});
    QProcess limited;
    limited.setWorkingDirectory(dir.path());
    limited.setProcessChannelMode(QProcess::ForwardedChannels);
    // sh lowers the limit and then execs the service binary passed as $0, so the pid is the
    // service's own.
    limited.start("/bin/sh", {"-c", "ulimit -n 100 && exec \"$0\"", dir.programPath()});
    QVERIFY(limited.waitForStarted());
    const qint64 pid = limited.processId();
    // Kills the service if a check returns early.
    auto cleanup = qScopeGuard([&] {
        limited.kill();
        limited.waitForFinished(5000);
    });
    // The events port has a budget from the limit, like the video ports.
    QVERIFY(waitUntil([&] {
        // The budget of 60 connections is derived from the 100-descriptor limit.
        return dir.log().contains(QStringLiteral("\"  Events port connections limited to 60 (open files: 100)\""));
    }));
    // Wait until the service answers at all.
    QVERIFY(waitUntil([&] { return httpGet(eventPort, "/").complete; }));

    std::vector<std::unique_ptr<RawTestClient>> idle;
    for (int i = 0; i < 150; ++i) {
        idle.push_back(std::make_unique<RawTestClient>());
        // Starts connecting without waiting, so all 150 are pending at once.
        QVERIFY(idle.back()->startConnect(eventPort));
    }
    // That host may hold half the port; the rest of its connections are
    // closed as they come.
    QVERIFY(waitUntil([&] {
        int closed = 0;
        for (auto &client : idle)
            closed += client->readAvailable() ? 0 : 1;
        // Half the 60-connection budget (30) stays open for this host; the other 120 are closed.
        return closed == 150 - 30;
    }));
    QVERIFY(dir.log().contains(QStringLiteral("Too many connections from 127.0.0.1 (30), refused")));

    // Not spinning: the CPU the service takes while they sit there.
    const qint64 cpuBefore = cpuMs(pid);
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(2000);
    const qint64 cpu = cpuMs(pid) - cpuBefore;
    qInfo("%lld ms CPU in %lld ms with 150 idle connections", cpu, clock.elapsed());
    // Less than a tenth of the wall time, e.g. under 200 ms over 2000 ms.
    QVERIFY2(cpu < clock.elapsed() / 10, qPrintable(QStringLiteral("%1 ms CPU in %2 ms").arg(cpu).arg(clock.elapsed())));

    // Another host is served at once.
    RawTestClient other;
    other.setSourceAddress("127.0.0.2");
    QVERIFY(other.connectTo(eventPort));
    QVERIFY(other.send("GET /read HTTP/1.1\r\nHost: a\r\n\r\n"));
    QElapsedTimer answered;
    answered.start();
    QVERIFY(waitUntil([&] {
        other.readAvailable();
        // Headers end in "\r\n\r\n", and the empty "/read" body adds its own "\r\n".
        return other.received().endsWith("\r\n\r\n\r\n");
    }, 5000));
    QVERIFY(other.received().startsWith("HTTP/1.1 200 OK.\r\n"));
    QVERIFY2(answered.elapsed() < 2000, qPrintable(QString::number(answered.elapsed())));

    // Closes the idle clients before SIGTERM, then expects a normal exit with code 0.
    idle.clear();
    ::kill(pid_t(pid), SIGTERM);
    QVERIFY(limited.waitForFinished(10000));
    QCOMPARE(limited.exitStatus(), QProcess::NormalExit);
    QCOMPARE(limited.exitCode(), 0);
}

void TestE2eEvents::cleanupTestCase()
{
    // terminate() must report exit code 0.
    if (m_service)
        QCOMPARE(m_service->terminate(), 0);
    delete m_service;
}

QTEST_GUILESS_MAIN(TestE2eEvents)
#include "tst_e2e_events.moc"
