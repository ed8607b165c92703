/*
 * Runs HttpEvents in-process against FakeDvr, a local peer that serves an alarm page, and drives
 * it over real sockets with QNetworkAccessManager or with hand-written requests. init puts one DVR
 * (Hall) and one board (7, Gate) into the Config singleton, with the board's port pointing at the
 * fake. It then starts the server on a free port and waits for started. cleanup tears everything
 * down and flushes deferred deletions. Tests observe the server through layout(7), the fake's
 * recorded targets, LogCapture and the Metrics singleton. A board is polled only after its first
 * /read, so tests that need scraped values read first.
 */
#include "HttpEvents.h"

#include "Config.h"
#include "HttpServerMetrics.h"
#include "IoBoardMetrics.h"
#include "Metrics.h"
#include "LogCapture.h"
#include "TestSupport.h"

#include "QtHttpServer.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

using namespace TestSupport;

namespace {

// A DVR's web server on 127.0.0.1: answers every request with the current
// alarm page (or not at all) and records the request targets.
class FakeDvr : public QObject
{
    Q_OBJECT
public:
    // Port 0 lets the system choose a free port. Each socket gets its own buffer until a full head
    // has arrived. One reply is written per complete head, and a socket that disconnects loses its
    // buffer and is deleted later.
    FakeDvr()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    QByteArray &buffer = m_buffers[socket];
                    buffer += socket->readAll();
                    const int end = buffer.indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    // The request line "GET /alarm.htm HTTP/1.1" split on spaces gives
                    // "/alarm.htm" at index 1. value() yields an empty string if the line is
                    // short.
                    targets.append(QString::fromLatin1(buffer.left(buffer.indexOf('\r')).split(' ').value(1)));
                    // Only this head is removed; bytes of a following request stay buffered for
                    // the next readyRead.
                    buffer.remove(0, end + 4);
                    // The target is recorded before this check, so a silent fake still shows that
                    // a poll was made.
                    if (silent)
                        return;
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: "
                                  + QByteArray::number(page.size()) + "\r\n\r\n" + page);
                });
                connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                    m_buffers.remove(socket);
                    socket->deleteLater();
                });
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    // With "/alarm.htm" this counts polls and updates alike; with "/alarm.htm?" it counts only
    // updates, which carry a query.
    int count(const QString &prefix) const
    {
        int n = 0;
        for (const QString &target : targets)
            n += target.startsWith(prefix) ? 1 : 0;
        return n;
    }

    QByteArray page;
    bool silent = false;
    QStringList targets;

private:
    QHash<QTcpSocket *, QByteArray> m_buffers;  // outlives the sockets the server owns
    QTcpServer m_server;
};

// in1 drives both the first blink and the gpi1 select. Each select marks exactly one option as
// selected. For example, alarmPage(1, 0, 0, 1) shows ON, OFF, gpi1 On, gpo1 Off and gpo2 On, which
// the tests expect to read back as inputs {1:1, 2:0} and outputs {1:0, 2:1}.
QByteArray alarmPage(int in1, int in2, int out1, int out2)
{
    auto select = [](const char *name, int value) {
        return QByteArray("<select name=\"") + name + "\"><option value=\"0\"" + (value ? "" : " selected")
            + ">Off</option><option value=\"1\"" + (value ? " selected" : "") + ">On</option></select>\n";
    };
    return "<html><body>\n<blink>" + QByteArray(in1 ? "ON" : "OFF") + "</blink>\n<blink>"
        + QByteArray(in2 ? "ON" : "OFF") + "</blink>\n" + select("gpi1", in1) + select("gpo1", out1)
        + select("gpo2", out2) + "</body></html>\n";
}

} // namespace

// HttpEvents in-process against a fake DVR: the polling loop, the queue of
// output changes and the routes as a browser sees them.
class TestHttpEvents : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void firstReadStartsPolling();
    void emptyScrapeKeepsTheLastValues();
    void changesDrainOnePerPoll();
    void pendingChangesAreBounded();
    void refusedSetEventsQueueNothing();
    void setEventsFromOtherPagesAreRefused_data();
    void setEventsFromOtherPagesAreRefused();
    void onlyOutputsOfTheBoardOnceRead();
    void headCarriesNothingOut();
    void staysResponsiveWhileTheDvrIsSilent();
    void stopDiscardsBoardsQuietly();
    void unknownLayoutListsTheBoards();
    void takenPortBindsOnceFreed();
    void boardFiguresAcrossARestart();
    void metricsAndStatusRoutes();

private:
    // When contentType is given, it receives the reply's Content-Type header.
    QByteArray get(const QString &target, QByteArray *contentType = nullptr);
    // One request written as given (with Host and Connection: close added),
    // and the whole reply.
    QByteArray exchange(const QByteArray &method, const QByteArray &target, const QByteArray &headers = {});
    // Board 7 is the only board init configures.
    QString readUrl() const { return QStringLiteral("/read?layout=7"); }

    // One temporary directory for the whole test object, used as Config::appDir.
    QTemporaryDir m_app;
    FakeDvr *m_dvr = nullptr;
    HttpEvents *m_events = nullptr;
    QNetworkAccessManager *m_client = nullptr;
    quint16 m_port = 0;
};

// The Config singleton is overwritten on each init, so each test starts from one DVR and one
// board, whatever a previous test cleared.
void TestHttpEvents::init()
{
    QVERIFY(m_app.isValid());
    m_dvr = new FakeDvr;
    m_dvr->page = alarmPage(1, 0, 0, 1);
    Config &config = Config::instance();
    DVRInfo dvr;
    dvr.id = 1;
    dvr.name = QStringLiteral("Hall");
    dvr.ip = QStringLiteral("127.0.0.1");
    dvr.user = QStringLiteral("admin");
    dvr.pass = QStringLiteral("secret");
    IOInfo io;
    io.id = 7;
    io.name = QStringLiteral("Gate");
    io.dvrId = 1;
    io.port = m_dvr->port();
    config.dvrs = {{1, dvr}};
    config.ios = {{7, io}};
    config.ioIds = {7};
    config.appDir = m_app.path();
    config.ioPath = QStringLiteral("html");
    m_port = freePort();
    config.eventPort = m_port;
    m_events = new HttpEvents;
    QSignalSpy started(m_events, &HttpEvents::started);
    m_events->start();
    // started may already have been emitted inside start(), so the spy's count is checked before
    // waiting; wait() alone would miss a signal that was already sent.
    QVERIFY(started.count() == 1 || started.wait());
    QCOMPARE(started.first().first().toInt(), int(m_port));
    QCOMPARE(m_events->httpServer()->serverName(), QStringLiteral("SimpleServer"));
    m_client = new QNetworkAccessManager;
}

// Deleting posted DeferredDelete events now destroys replies and fake sockets released with
// deleteLater, instead of leaving them to run during the next test.
void TestHttpEvents::cleanup()
{
    delete m_client;
    if (m_events)
        m_events->stop();
    delete m_events;
    m_events = nullptr;
    delete m_dvr;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The body as the route made it: the server ends every buffered body with a
// line break of its own.
QByteArray TestHttpEvents::get(const QString &target, QByteArray *contentType)
{
    // Goes through QNetworkAccessManager, so only the body and the headers are visible, not the
    // raw status line.
    QNetworkReply *reply = m_client->get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(target))));
    waitUntil([reply] { return reply->isFinished(); });
    QByteArray body = reply->readAll();
    // A missing final CRLF turns into a visible prefix, so the comparison fails with the reason in
    // its output.
    if (body.endsWith("\r\n"))
        body.chop(2);
    else
        body = "<no line break at the end> " + body;
    if (contentType)
        *contentType = reply->rawHeader("Content-Type");
    reply->deleteLater();
    return body;
}

// "Connection: close" makes the server close the socket once it has answered, so reaching
// UnconnectedState marks the end of the reply. This path is needed for HEAD, for custom headers
// and for raw status lines.
QByteArray TestHttpEvents::exchange(const QByteArray &method, const QByteArray &target, const QByteArray &headers)
{
    QTcpSocket socket;
    QByteArray reply;
    connect(&socket, &QTcpSocket::readyRead, [&] { reply += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, m_port);
    socket.write(method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_port) + "\r\n" + headers
                 + "Connection: close\r\n\r\n");
    waitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; });
    return reply;
}

// The first read answers from the still empty maps, but it marks the layout active, which starts
// the polling. The first request the fake sees is a plain /alarm.htm, and the next read returns
// the values of alarmPage(1, 0, 0, 1).
void TestHttpEvents::firstReadStartsPolling()
{
    QCOMPARE(get(readUrl()), QByteArray("{\"inp\":{\n}\n, \"out\":{\n}\n, \"state\":{\n}\n}"));
    QVERIFY(m_events->layout(7)->active);
    QVERIFY(waitUntil([&] { return !m_events->layout(7)->inputs.isEmpty(); }, 6000));
    QCOMPARE(m_dvr->targets.value(0), QStringLiteral("/alarm.htm"));
    QCOMPARE(get(readUrl()), QByteArray("{\"inp\":{\n    \"1\": 1,\n    \"2\": 0\n}\n, "
                                        "\"out\":{\n    \"1\": 0,\n    \"2\": 1\n}\n, "
                                        "\"state\":{\n    \"1\": 1\n}\n}"));
}

// After one good poll, the page turns into something the scraper cannot parse. Inputs, outputs and
// states must keep the values from the last good page.
void TestHttpEvents::emptyScrapeKeepsTheLastValues()
{
    get(readUrl());
    QVERIFY(waitUntil([&] { return m_dvr->count("/alarm.htm") >= 1; }, 6000));
    QVERIFY(waitUntil([&] { return !m_events->layout(7)->outputs.isEmpty(); }));
    // A broken page: binary, truncated, unbalanced tags.
    m_dvr->page = QByteArray("\x00\xff<blink>on", 10) + "<select name=gpo1><option value=0 selected>";
    const int polls = m_dvr->count("/alarm.htm");
    // Two further polls rather than one, so the check runs after a broken page has been answered,
    // not only requested.
    QVERIFY(waitUntil([&] { return m_dvr->count("/alarm.htm") >= polls + 2; }, 8000));
    const LayoutState *state = m_events->layout(7);
    QCOMPARE(state->inputs, (QMap<int, int>{{1, 1}, {2, 0}}));
    QCOMPARE(state->outputs, (QMap<int, int>{{1, 0}, {2, 1}}));
    QCOMPARE(state->states, (QMap<int, int>{{1, 1}}));
}

// Two set-event requests queue two changes. Each update carries all four fields with the change
// applied; the first sets gpo1=1 over outputs {1:0, 2:1}, giving gpo1=1&gpo2=1, and the second
// sets both outputs to 0. rdm is checked only as a number below 10000.
void TestHttpEvents::changesDrainOnePerPoll()
{
    LogCapture log;
    get(readUrl());
    QVERIFY(waitUntil([&] { return !m_events->layout(7)->inputs.isEmpty(); }, 6000));
    const int polls = m_dvr->count("/alarm.htm");
    QCOMPARE(get("/7?outputs=1,1"), QByteArray("DONE"));
    QCOMPARE(get("/7?outputs=2,0|1,0"), QByteArray("DONE"));
    QVERIFY(log.contains("\" Set event: /7\""));
    QCOMPARE(m_events->layout(7)->pendingChanges.size(), 2);

    QVERIFY(waitUntil([&] { return m_dvr->count("/alarm.htm?") == 2; }, 8000));
    const QStringList updates = m_dvr->targets.filter(QRegularExpression("^/alarm\\.htm\\?"));
    QRegularExpression first("^/alarm\\.htm\\?gpi1=1&gpi2=0&gpo1=1&gpo2=1&rdm=(\\d+)$");
    QRegularExpression second("^/alarm\\.htm\\?gpi1=1&gpi2=0&gpo1=0&gpo2=0&rdm=(\\d+)$");
    QVERIFY2(first.match(updates.value(0)).hasMatch(), qPrintable(updates.join('\n')));
    QVERIFY2(second.match(updates.value(1)).hasMatch(), qPrintable(updates.join('\n')));
    QVERIFY(first.match(updates.value(0)).captured(1).toInt() < 10000);
    // One change per completed poll: a poll lies between the two updates.
    const int firstUpdate = m_dvr->targets.indexOf(updates.value(0));
    const int secondUpdate = m_dvr->targets.indexOf(updates.value(1));
    // At least one plain poll lies between the two update requests, so at most one change is sent
    // per poll.
    QVERIFY(m_dvr->targets.mid(firstUpdate + 1, secondUpdate - firstUpdate - 1).contains("/alarm.htm"));
    QVERIFY(m_dvr->count("/alarm.htm") >= polls + 2);
    QVERIFY(waitUntil([&] { return log.count("  Door's state updated!") == 2; }));
    QVERIFY(log.contains(QStringLiteral("\"Updater url: http://127.0.0.1:%1%2\"").arg(m_dvr->port()).arg(updates.value(0))));
    QVERIFY(log.contains("void HttpEvents::onUpdateCompleted()"));
}

// Before any read nothing polls, so the queue only grows. With MaxPendingChanges + 20 changes, the
// oldest 20 (outputs 0 to 19) are dropped one at a time. That leaves output 20 first and output
// MaxPendingChanges + 19 last, with one log line per drop.
void TestHttpEvents::pendingChangesAreBounded()
{
    LogCapture log;
    // Not read yet, so nothing polls and nothing drains.
    for (int i = 0; i < LayoutState::MaxPendingChanges + 20; ++i)
        m_events->setEvent(7, QUrl(QStringLiteral("/7?outputs=%1,1").arg(i)));
    const LayoutState *state = m_events->layout(7);
    QCOMPARE(state->pendingChanges.size(), LayoutState::MaxPendingChanges);
    QCOMPARE(state->pendingChanges.first(), (QMap<int, int>{{20, 1}}));
    QCOMPARE(state->pendingChanges.last(), (QMap<int, int>{{LayoutState::MaxPendingChanges + 19, 1}}));
    QCOMPARE(log.count("\"  Too many pending changes for layout 7: the oldest is dropped\""), 20);
}

// Each malformed outputs value must give a 400 with a text/plain "Refused: <reason>" body and the
// same reason in the log. "1,1|2" has a pair with one field, and 99999999999 does not fit an int.
// 500 pairs exceed the limit of 64, 2 is not a valid output value, and -1 is below 0.
void TestHttpEvents::refusedSetEventsQueueNothing()
{
    LogCapture log;
    QStringList many;
    for (int i = 0; i < 500; ++i)
        many << QStringLiteral("%1,1").arg(i);
    const QList<QPair<QString, QByteArray>> refused = {
        {"/7?outputs=1,1|2", "a pair without exactly two fields"},
        {"/7?outputs=", "a pair without exactly two fields"},
        {"/7?outputs=99999999999,1", "a field that is not a decimal integer"},
        {"/7?outputs=" + many.join('|'), "more than 64 pairs"},
        {"/7?outputs=1,2", "an output value other than 0 or 1"},
        {"/7?outputs=-1,1", "an output number below 0"},
    };
    for (const auto &item : refused) {
        const QByteArray reply = exchange("GET", item.first.toLatin1());
        QVERIFY2(reply.startsWith("HTTP/1.1 400 "), reply.constData());
        QVERIFY2(reply.contains("\r\nContent-Type: text/plain\r\n"), reply.constData());
        QVERIFY2(reply.endsWith("\r\n\r\nRefused: " + item.second + "\r\n"), reply.constData());
        QVERIFY(log.contains("\"  Set event refused: " + item.second + "\""));
    }
    // Nothing asked, nothing refused.
    QCOMPARE(get("/7?other=1"), QByteArray("DONE"));
    // A direct setEvent for an unknown board creates no layout, and a value of 5 queues nothing.
    m_events->setEvent(99, QUrl("/99?outputs=1,1"));  // no such board
    m_events->setEvent(7, QUrl("/7?outputs=1,5"));
    QCOMPARE(m_events->layout(7)->pendingChanges.size(), 0);
    QVERIFY(!m_events->layout(99));
}

// Sec-Fetch-Site values same-origin and none are accepted, while cross-site and same-site are
// refused. An Origin header is accepted only when it equals the server's own origin, and "null" is
// refused. The status column is what the server must answer, and body is the expected text before
// the final CRLF.
void TestHttpEvents::setEventsFromOtherPagesAreRefused_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("the IO page") << QByteArray("Sec-Fetch-Site: same-origin\r\n") << 200 << QByteArray("DONE");
    QTest::newRow("the IO page, with Origin") << QByteArray("Sec-Fetch-Site: same-origin\r\nOrigin: <own>\r\n")
                                              << 200 << QByteArray("DONE");
    QTest::newRow("typed in the address bar") << QByteArray("Sec-Fetch-Site: none\r\n") << 200 << QByteArray("DONE");
    QTest::newRow("image tag of another site") << QByteArray("Sec-Fetch-Site: cross-site\r\n") << 403
                                               << QByteArray("Refused: sent by a page of another site");
    QTest::newRow("page on another port") << QByteArray("Sec-Fetch-Site: same-site\r\n") << 403
                                          << QByteArray("Refused: sent by a page of another origin");
    QTest::newRow("form of another host") << QByteArray("Origin: http://evil.example\r\n") << 403
                                          << QByteArray("Refused: sent by a page of another origin");
    QTest::newRow("file or sandboxed page") << QByteArray("Origin: null\r\n") << 403
                                            << QByteArray("Refused: sent by a page without an origin");
}

void TestHttpEvents::setEventsFromOtherPagesAreRefused()
{
    QFETCH(QByteArray, headers);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    // The server's origin depends on the port chosen in init, so the <own> placeholder is filled
    // in here.
    headers.replace("<own>", "http://127.0.0.1:" + QByteArray::number(m_port));
    const QByteArray reply = exchange("GET", "/7?outputs=1,1", headers);
    QVERIFY2(reply.startsWith("HTTP/1.1 " + QByteArray::number(status) + ' '), reply.constData());
    QVERIFY2(reply.endsWith("\r\n\r\n" + body + "\r\n"), reply.constData());
    // Only an accepted request queues its one change.
    QCOMPARE(m_events->layout(7)->pendingChanges.size(), status == 200 ? 1 : 0);
}

// While no outputs have been scraped, any output number is queued. Once the board's outputs {1, 2}
// are known, a request that names output 3 is refused as a whole.
void TestHttpEvents::onlyOutputsOfTheBoardOnceRead()
{
    // Not read yet: any output may be asked for.
    QCOMPARE(get("/7?outputs=5,1"), QByteArray("DONE"));
    QCOMPARE(m_events->layout(7)->pendingChanges.size(), 1);
    get(readUrl());
    QVERIFY(waitUntil([&] { return !m_events->layout(7)->outputs.isEmpty(); }, 6000));
    // The board has outputs 1 and 2.
    const QByteArray reply = exchange("GET", "/7?outputs=1,1|3,1");
    QVERIFY2(reply.startsWith("HTTP/1.1 400 "), reply.constData());
    QVERIFY2(reply.endsWith("Refused: output 3 is not on the board\r\n"), reply.constData());
    const int pending = m_events->layout(7)->pendingChanges.size();
    QCOMPARE(get("/7?outputs=2,0|1,1"), QByteArray("DONE"));
    // pending + 1: the accepted request adds exactly one queued change, whatever its number of
    // pairs.
    QCOMPARE(m_events->layout(7)->pendingChanges.size(), pending + 1);
}

// Every status below matches what the GET test cases get for the same requests.
void TestHttpEvents::headCarriesNothingOut()
{
    // A HEAD gets the status a GET would, and neither queues a change nor
    // starts the polling of a board.
    QVERIFY(exchange("HEAD", "/7?outputs=1,1").startsWith("HTTP/1.1 200 "));
    QVERIFY(exchange("HEAD", "/7?outputs=1,2").startsWith("HTTP/1.1 400 "));
    QVERIFY(exchange("HEAD", "/7?outputs=1,1", "Sec-Fetch-Site: cross-site\r\n").startsWith("HTTP/1.1 403 "));
    QVERIFY(exchange("HEAD", readUrl().toLatin1()).startsWith("HTTP/1.1 200 "));
    QCOMPARE(m_events->layout(7)->pendingChanges.size(), 0);
    QVERIFY(!m_events->layout(7)->active);
    // The pause gives a wrongly started poll time to reach the fake before its target count is
    // checked.
    QTest::qWait(100);
    QCOMPARE(m_dvr->targets.size(), 0);

    // The same as GET does it.
    QVERIFY(exchange("GET", "/7?outputs=1,1").startsWith("HTTP/1.1 200 "));
    QCOMPARE(m_events->layout(7)->pendingChanges.size(), 1);
}

// The fake records the poll but never answers. Requests to the server must still be answered at
// once. The fetcher's own time-out then logs onFetchError, and once the fake answers again, the
// change queued meanwhile goes out as the first update.
void TestHttpEvents::staysResponsiveWhileTheDvrIsSilent()
{
    LogCapture log;
    m_dvr->silent = true;
    get(readUrl());
    QVERIFY(waitUntil([&] { return m_dvr->count("/alarm.htm") == 1; }, 6000));
    // The poll hangs; the server still answers at once.
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(get("/7?outputs=1,1"), QByteArray("DONE"));
    QVERIFY(get("/").startsWith("<!DOCTYPE html>"));
    QVERIFY(clock.elapsed() < 2000);
    // The fetcher's own time-out ends the hung poll, and polling goes on.
    QVERIFY(waitUntil([&] { return log.contains("void HttpEvents::onFetchError(QString)"); }, 15000));
    QVERIFY(log.contains("  Fetching error: "));
    m_dvr->silent = false;
    QVERIFY(waitUntil([&] { return m_dvr->count("/alarm.htm?") == 1; }, 8000));
}

// Stopping while a poll hangs must emit stopped, drop the layout and close the listener. It must
// also end the hung fetch without a fetch-error log, even after deferred deletions and a short
// wait.
void TestHttpEvents::stopDiscardsBoardsQuietly()
{
    LogCapture log;
    m_dvr->silent = true;
    get(readUrl());
    QVERIFY(waitUntil([&] { return m_dvr->count("/alarm.htm") == 1; }, 6000));
    QSignalSpy stopped(m_events, &HttpEvents::stopped);
    m_events->stop();
    QVERIFY(stopped.count() == 1 || stopped.wait());
    QVERIFY(!m_events->layout(7));
    QVERIFY(!m_events->httpServer()->isListening());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(100);
    QVERIFY2(!log.contains("void HttpEvents::onFetchError(QString)"), qPrintable(log.lines().join('\n')));
}

// A layout that is not a number, or not a configured board, gets the list of boards. /read without
// a layout gets an empty body. None of these starts polling.
void TestHttpEvents::unknownLayoutListsTheBoards()
{
    QCOMPARE(get("/read?layout=abc"), QByteArray("Available layouts:\r\n- 7 - Gate\r\n"));
    QCOMPARE(get("/read?layout=8"), QByteArray("Available layouts:\r\n- 7 - Gate\r\n"));
    QCOMPARE(get("/read"), QByteArray());
    QVERIFY(!m_events->layout(7)->active);
}

// The squatter holds the port on every address, so start reports one error and keeps retrying.
// Within 200 ms the 50 ms interval allows several attempts, yet errors stays at 1. Once the port
// is freed, a retry binds it and emits started with that port.
void TestHttpEvents::takenPortBindsOnceFreed()
{
    m_events->stop();
    delete m_events;
    m_events = nullptr;
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::Any, 0));
    m_port = squatter.serverPort();
    Config::instance().eventPort = m_port;

    m_events = new HttpEvents;
    // A short interval keeps the retry test fast.
    m_events->setListenRetryInterval(50);
    QSignalSpy started(m_events, &HttpEvents::started);
    QSignalSpy errors(m_events, &HttpEvents::error);
    m_events->start();
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.at(0).at(0).toString().startsWith(QStringLiteral("Port %1 cannot be bound (").arg(m_port)),
             qPrintable(errors.at(0).at(0).toString()));
    QVERIFY(started.isEmpty());
    QTest::qWait(200);  // several attempts, each failing the same way
    QCOMPARE(errors.size(), 1);

    squatter.close();
    QVERIFY(started.count() == 1 || started.wait());
    QCOMPARE(started.first().first().toInt(), int(m_port));
    QCOMPARE(get("/read?layout=8"), QByteArray("Available layouts:\r\n- 7 - Gate\r\n"));

    // Stopped while the port is taken: no attempt binds it later.
    m_events->stop();
    QVERIFY(squatter.listen(QHostAddress::Any, m_port));
    m_events->start();
    QCOMPARE(errors.size(), 2);
    m_events->stop();
    squatter.close();
    QTest::qWait(300);
    QVERIFY(!m_events->httpServer()->isListening());
    QCOMPARE(started.size(), 1);
}

// Board figures live in the Metrics singleton under DVR and board name, not in HttpEvents. A new
// HttpEvents on the same configuration gets the same object back with pollsOk unchanged, but
// pendingChanges drops to 0 because queued changes belong to the old instance. A board removed
// from Config loses its figures on the next start.
void TestHttpEvents::boardFiguresAcrossARestart()
{
    const QSharedPointer<const IoBoardMetrics> board = Metrics::instance().ioBoard("Hall", "Gate");
    const quint64 polls = board->pollsOk();
    get(readUrl());
    QVERIFY(waitUntil([&] { return board->pollsOk() > polls; }, 6000));
    QCOMPARE(board->inputs(), (QMap<int, int>{{1, 1}, {2, 0}}));
    QCOMPARE(board->outputs(), (QMap<int, int>{{1, 0}, {2, 1}}));
    m_events->setEvent(7, QUrl("/7?outputs=1,1"));
    m_events->setEvent(7, QUrl("/7?outputs=2,0"));
    QCOMPARE(board->pendingChanges(), 2);

    // A push: the changes of the old configuration go with it, the counts stay.
    const quint64 before = board->pollsOk();
    m_events->stop();
    delete m_events;
    m_events = new HttpEvents;
    m_events->start();
    QCOMPARE(Metrics::instance().ioBoard("Hall", "Gate"), board);
    QCOMPARE(board->pendingChanges(), 0);
    QCOMPARE(board->pollsOk(), before);
    // The server's figures are looked up by the name "events" and the port.
    const auto server = Metrics::instance().httpServer("events", m_port);
    QVERIFY(waitUntil([&] { return server->isListening(); }));

    // A board that leaves the configuration leaves the figures.
    Config::instance().ios.clear();
    Config::instance().ioIds.clear();
    m_events->stop();
    delete m_events;
    m_events = new HttpEvents;
    m_events->start();
    const auto boards = Metrics::instance().ioBoards();
    QVERIFY(std::none_of(boards.cbegin(), boards.cend(), [](const auto &b) { return b->board() == "Gate"; }));
}

// /metrics answers with the text exposition format's content type and ends with a single "\n". The
// server adds no CRLF here, unlike the bodies that get() trims. The pending-changes figure for
// Gate reads 0, and the events listener reads 1.
void TestHttpEvents::metricsAndStatusRoutes()
{
    QNetworkReply *reply = m_client->get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/metrics").arg(m_port))));
    QVERIFY(waitUntil([reply] { return reply->isFinished(); }));
    QCOMPARE(reply->rawHeader("Content-Type"), QByteArray("text/plain; version=0.0.4; charset=utf-8"));
    const QByteArray text = reply->readAll();
    reply->deleteLater();
    // The text as the registry made it: no line end of the server's own.
    QVERIFY(text.endsWith("\n") && !text.endsWith("\r\n") && !text.endsWith("\n\n"));
    QVERIFY(text.contains("korva_io_pending_changes{board=\"Gate\",dvr=\"Hall\"} 0\n"));
    QVERIFY(text.contains(QStringLiteral("korva_http_listening{port=\"%1\",server=\"events\"} 1\n").arg(m_port).toUtf8()));

    // The status page is served as UTF-8 HTML with one table row per board, DVR name first.
    QByteArray contentType;
    const QByteArray page = get("/status", &contentType);
    QCOMPARE(contentType, QByteArray("text/html; charset=utf-8"));
    QVERIFY(page.startsWith("<!DOCTYPE html>"));
    QVERIFY(page.contains("<tr><td>Hall</td><td>Gate</td>"));
}

QTEST_GUILESS_MAIN(TestHttpEvents)
#include "tst_httpevents.moc"
