/*
 * Exercises the HTTP server end to end over loopback sockets, with server and clients driven by
 * the same thread's event loop. init gives each test and data row a fresh server, and cleanup
 * deletes it; startServer starts it on a port the kernel picks. Every request that reaches the
 * application is recorded in m_seen before the optional per-test m_handler shapes the reply, so
 * tests can check both the wire bytes and what was dispatched. Buffered replies are compared byte
 * for byte against expectedReply, with the Date value read back from the response. Limits,
 * timeouts and descriptor exhaustion are reached by lowering server settings or process limits
 * inside a single test.
 */
#include "HttpTestClient.h"
#include "LogCapture.h"
#include "QtHttpClientWrapper.h"
#include "QtHttpReply.h"
#include "QtHttpRequest.h"
#include "QtHttpRequestParser.h"
#include "QtHttpServer.h"
#include "RawTestClient.h"
#include "TestSupport.h"

#include <QTcpServer>
#include <QtTest>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <memory>

namespace {

// Body of the reply to a request that fails to parse; as with every buffered reply the server adds
// a CRLF after it, which the tests append when comparing.
const QByteArray ParseErrorBody("<h1>Bad Request (HTTP parsing error) !</h1>\r\n");

QByteArray dateOf(const QByteArray &response)
{
    // Date differs per reply, so tests read it back from the response; a response without Date
    // yields an empty array.
    static const QRegularExpression date(QStringLiteral("\r\nDate: ([^\r]*)\r\n"));
    return date.match(QString::fromLatin1(response)).captured(1).toLatin1();
}

// The exact bytes of a buffered reply as the server writes it.
QByteArray expectedReply(const QByteArray &statusLine, const QByteArray &date, const QByteArray &body,
                         const QByteArray &extraHeaders = QByteArray())
{
    // Header order is fixed: status, Date, Server, any extra headers (each ending in CRLF),
    // Content-Length, blank line. For the default body, a lone CRLF, Content-Length reads 2.
    return statusLine + "\r\nDate: " + date + "\r\nServer: The Qt5 HTTP Server\r\n" + extraHeaders
        + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// What the server handed the application for one request, copied when requestNeedsReply fires and
// before any handler runs.
struct Seen
{
    QString command;
    QString path;
    QByteArray body;
    // Empty when the request has no client wrapper.
    QString guid;
    // As the server reports it: bodyByByteCount shows "007" read back as "7" and "0" for a request
    // without the header.
    QByteArray contentLength;
};

} // namespace

// QtTest runs the private slots in declaration order, calling init before and cleanup after each
// test and each data row; each *_data slot feeds rows to the test of the same name.
class tst_QtHttpServer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startOnPortZero();
    void startOnBusyPort();
    void stopOnlyWhenListening();
    void defaultReplyWireBytes();
    void notFoundWithOneByteBody();
    void seeOtherStatusLine();
    void chunkedPieces();
    void boundaryModeWritesNothing();
    void streamRequestLivesWithConnection();
    void bytesToWriteShowsBacklog();
    void parseErrorAnswered400_data();
    void parseErrorAnswered400();
    void hiddenRequestsNeverRun_data();
    void hiddenRequestsNeverRun();
    void headGetsHeadersOnly_data();
    void headGetsHeadersOnly();
    void nothingDispatchedAfterReset();
    void keepAliveAndClose_data();
    void keepAliveAndClose();
    void splitLines();
    void pipelinedInOrder();
    void bodyByByteCount();
    void limits_data();
    void limits();
    void slowRequestDropped();
    void guidIsStable();
    void connectDisconnectWithoutRequest();
    void hostileInput_data();
    void hostileInput();
    void requestCutAtAnyByte();
    void manyIdleConnections();
    void idleConnectionHeap();
    void deleteServerWithLiveConnections();
    void tlsRequestAnswered();
    void tlsWithoutKeyDropsHandshake();
    void connectionBoundsByDefault();
    void idleConnectionsClosed();
    void unfinishedHandshakeDropped();
    void pipelinedRepliesBounded();
    void connectionLimit();
    void descriptorLimit();
    void badRequestsLoggedSparingly();
    void stalledWritesClosed_data();
    void stalledWritesClosed();
    void oneAddressHoldsHalfThePort();

private:
    bool startServer();
    QByteArray request(const QByteArray &bytes);

    // Owned between init and cleanup; a test that deletes it early must set it to null.
    QtHttpServer *m_server = nullptr;
    quint16 m_port = 0;
    // Per-test reply logic; when null, the server's default reply goes out.
    std::function<void(QtHttpRequest *, QtHttpReply *)> m_handler;
    QList<Seen> m_seen;
};

void tst_QtHttpServer::init()
{
    // A new server for every test and data row, so settings and limits never carry over.
    m_server = new QtHttpServer;
    // Cleared because a handler from the previous test may capture that test's locals by
    // reference.
    m_handler = nullptr;
    m_seen.clear();
    // Records first, so m_seen counts every request that reached the application even when no
    // handler is set.
    connect(m_server, &QtHttpServer::requestNeedsReply, this, [this](QtHttpRequest *request, QtHttpReply *reply) {
        m_seen.append({request->command(), request->url().path(), request->rawData(),
                       request->client() ? request->client()->guid() : QString(),
                       request->header("Content-Length")});
        if (m_handler)
            m_handler(request, reply);
    });
}

void tst_QtHttpServer::cleanup()
{
    // Deleting closes any remaining connections; deleting the null left by
    // deleteServerWithLiveConnections does nothing.
    delete m_server;
    m_server = nullptr;
}

bool tst_QtHttpServer::startServer()
{
    QSignalSpy started(m_server, &QtHttpServer::started);
    // Without a port the server listens on one the kernel picks; started must fire inside start()
    // itself, since the count is read with no wait.
    m_server->start();
    if (started.count() != 1)
        return false;
    // The first argument of started is the bound port.
    m_port = started.at(0).at(0).value<quint16>();
    return m_port != 0;
}

// One request on a fresh connection; returns the first response.
QByteArray tst_QtHttpServer::request(const QByteArray &bytes)
{
    // The client lives only for this call, so each request gets its own connection, closed on
    // return. The result is empty on connect failure or when no whole response arrives within the
    // default 5000 ms.
    HttpTestClient client;
    if (!client.connectTo(m_port))
        return QByteArray();
    client.send(bytes);
    return client.nextResponse();
}

void tst_QtHttpServer::startOnPortZero()
{
    QSignalSpy started(m_server, &QtHttpServer::started);
    QSignalSpy error(m_server, &QtHttpServer::error);
    m_server->start();
    QCOMPARE(started.count(), 1);
    QCOMPARE(error.count(), 0);
    const quint16 port = started.at(0).at(0).value<quint16>();
    QVERIFY(port != 0);
    QCOMPARE(m_server->serverPort(), port);
    QVERIFY(m_server->isListening());
}

void tst_QtHttpServer::startOnBusyPort()
{
    QTcpServer blocker;
    // Bound on every address, so the server cannot take the port on any of them.
    QVERIFY(blocker.listen(QHostAddress::Any, 0));
    QSignalSpy started(m_server, &QtHttpServer::started);
    QSignalSpy error(m_server, &QtHttpServer::error);
    m_server->start(blocker.serverPort());
    QCOMPARE(started.count(), 0);
    QCOMPARE(error.count(), 1);
    const QString message = error.at(0).at(0).toString();
    QVERIFY(!message.isEmpty());
    // The text carried by error is the same that errorString reports.
    QCOMPARE(message, m_server->errorString());
    QVERIFY(!m_server->isListening());
}

void tst_QtHttpServer::stopOnlyWhenListening()
{
    QSignalSpy stopped(m_server, &QtHttpServer::stopped);
    // Stopping a server that is not listening emits nothing, and a second stop after a stop emits
    // nothing either; after that the server still starts again and serves.
    m_server->stop();
    QCOMPARE(stopped.count(), 0);
    QVERIFY(startServer());
    m_server->stop();
    QCOMPARE(stopped.count(), 1);
    m_server->stop();
    QCOMPARE(stopped.count(), 1);
    QVERIFY(startServer());
    // The first 17 bytes are "HTTP/1.1 200 OK." plus the CR: the default status line ends in a
    // full stop.
    QCOMPARE(request("GET / HTTP/1.1\r\n\r\n").left(17), QByteArray("HTTP/1.1 200 OK.\r"));
}

void tst_QtHttpServer::defaultReplyWireBytes()
{
    QVERIFY(startServer());
    const QByteArray response = request("GET / HTTP/1.1\r\n\r\n");
    QCOMPARE(response, expectedReply("HTTP/1.1 200 OK.", dateOf(response), "\r\n"));
    QVERIFY(!dateOf(response).isEmpty());
}

void tst_QtHttpServer::notFoundWithOneByteBody()
{
    m_handler = [](QtHttpRequest *, QtHttpReply *reply) {
        reply->setStatusCode(QtHttpReply::NotFound);
        reply->appendRawData("x");
    };
    QVERIFY(startServer());
    const QByteArray response = request("GET /missing HTTP/1.1\r\n\r\n");
    // The one-byte body gets the trailing CRLF as well, so Content-Length is 3.
    QCOMPARE(response, expectedReply("HTTP/1.1 404 Not found !", dateOf(response), "x\r\n"));
}

void tst_QtHttpServer::seeOtherStatusLine()
{
    m_handler = [](QtHttpRequest *, QtHttpReply *reply) {
        reply->setStatusCode(QtHttpReply::SeeOther);
        reply->addHeader("Location", "/next");
    };
    QVERIFY(startServer());
    const QByteArray response = request("GET / HTTP/1.1\r\n\r\n");
    // The 303 status line has an empty reason phrase: the code, a space, then CRLF.
    QVERIFY2(response.startsWith("HTTP/1.1 303 \r\n"), response.constData());
    QVERIFY(response.contains("\r\nLocation: /next\r\n"));
}

void tst_QtHttpServer::chunkedPieces()
{
    const QByteArray alphabet("abcdefghijklmnopqrstuvwxyz");
    // alphabet is captured by reference; the handler runs while this test is still running, so it
    // is alive when read.
    m_handler = [&](QtHttpRequest *, QtHttpReply *reply) {
        reply->setUseChunked(true);
        // Headers go out first, with Transfer-Encoding: chunked and no Content-Length; each
        // requestSendData then writes what was appended since as one chunk.
        emit reply->requestSendHeaders();
        reply->appendRawData("abc");
        emit reply->requestSendData();
        reply->appendRawData(alphabet);
        emit reply->requestSendData();
    };
    QVERIFY(startServer());
    const QByteArray response = request("GET / HTTP/1.1\r\n\r\n");
    // Chunk sizes are hex: "abc" gives 3 and the 26 letters give 1a. The zero-length chunk after
    // them is written by the server once the handler returns.
    QCOMPARE(response, "HTTP/1.1 200 OK.\r\nDate: " + dateOf(response)
                           + "\r\nServer: The Qt5 HTTP Server\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "3\r\nabc\r\n1a\r\n"
                           + alphabet + "\r\n0\r\n\r\n");
}

void tst_QtHttpServer::boundaryModeWritesNothing()
{
    QPointer<QtHttpClientWrapper> stream;
    m_handler = [&](QtHttpRequest *request, QtHttpReply *reply) {
        if (request->url().path() == QLatin1String("/stream")) {
            // In boundary mode the server writes nothing of the reply, not even the appended text;
            // only sendRawData reaches the peer.
            reply->setUseBoundary(true);
            reply->appendRawData("never sent");
            stream = request->client();
            stream->sendRawData("now|");
        } else {
            reply->appendRawData("plain");
        }
    };
    QVERIFY(startServer());
    HttpTestClient client;
    QVERIFY(client.connectTo(m_port));
    client.send("GET /stream HTTP/1.1\r\n\r\n");
    // Four bytes: "now|".
    QVERIFY(client.waitForBytes(4));
    QVERIFY(stream);
    QVERIFY(stream->isStreaming());
    // The connection belongs to the stream now: a further request is not
    // answered (the reply would land inside the stream), only the
    // application's own bytes go out.
    client.send("GET /plain HTTP/1.1\r\n\r\n");
    // Gives the server time to answer /plain if it would, before the stream writes again.
    QTest::qWait(100);
    stream->sendRawData("later|");
    // Ten bytes in all, "now|" then "later|"; the extra 50 ms lets any stray reply arrive before
    // the exact comparison.
    QVERIFY(client.waitForBytes(10));
    QTest::qWait(50);
    QCOMPARE(client.received(), QByteArray("now|later|"));
    // Only /stream was dispatched; /plain never reached the handler.
    QCOMPARE(m_seen.size(), 1);
}

void tst_QtHttpServer::streamRequestLivesWithConnection()
{
    // Follows the request object's lifetime: it stays alive while its connection streams and is
    // deleted once the client disconnects.
    QPointer<QtHttpRequest> kept;
    m_handler = [&](QtHttpRequest *request, QtHttpReply *reply) {
        if (request->url().path() == QLatin1String("/stream")) {
            reply->setUseBoundary(true);
            kept = request;
        }
    };
    QVERIFY(startServer());
    HttpTestClient client;
    QVERIFY(client.connectTo(m_port));
    client.send("GET /stream HTTP/1.1\r\n\r\n");
    QTRY_VERIFY(kept);
    // Still readable while the connection streams, long after the handler.
    QTest::qWait(50);
    QVERIFY(kept);
    QCOMPARE(kept->url().path(), QStringLiteral("/stream"));
    client.socket().disconnectFromHost();
    QTRY_VERIFY(!kept);
}

void tst_QtHttpServer::bytesToWriteShowsBacklog()
{
    QPointer<QtHttpClientWrapper> stream;
    m_handler = [&](QtHttpRequest *request, QtHttpReply *reply) {
        reply->setUseBoundary(true);
        stream = request->client();
    };
    QVERIFY(startServer());
    HttpTestClient client;
    QVERIFY(client.connectTo(m_port));
    client.send("GET / HTTP/1.1\r\n\r\n");
    QTRY_VERIFY(stream);
    QCOMPARE(stream->bytesToWrite(), 0);
    // More than the kernel's socket buffers hold, while the peer reads nothing.
    const QByteArray frame(1024 * 1024, 'f');
    for (int i = 0; i < 64; ++i)
        stream->sendRawData(frame);
    QVERIFY(stream->bytesToWrite() > 0);
    // The backlog is at most what was queued, 64 MiB; it drains to zero once the event loop lets
    // the client read.
    QVERIFY(stream->bytesToWrite() <= 64 * frame.size());
    QTRY_COMPARE_WITH_TIMEOUT(stream->bytesToWrite(), 0, 20000);
}

void tst_QtHttpServer::parseErrorAnswered400_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("warning");
    // HTTP/1.0 and an empty request line are refused without a logged warning; a malformed header
    // line logs the line, quoted.
    QTest::newRow("HTTP/1.0") << QByteArray("GET / HTTP/1.0\r\n") << QString();
    QTest::newRow("no colon") << QByteArray("GET / HTTP/1.1\r\nNoColon\r\n")
                              << QStringLiteral("Error : incorrect HTTP headers line : \"NoColon\\r\\n\"");
    QTest::newRow("starts with colon") << QByteArray("GET / HTTP/1.1\r\n: v\r\n")
                                       << QStringLiteral("Error : incorrect HTTP headers line : \": v\\r\\n\"");
    QTest::newRow("empty request line") << QByteArray("\r\n") << QString();
}

void tst_QtHttpServer::parseErrorAnswered400()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, warning);
    QVERIFY(startServer());
    // QtTest fails the test when an ignored message never appears, so this also checks that the
    // warning is logged.
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    HttpTestClient client;
    QVERIFY(client.connectTo(m_port));
    client.send(bytes);
    const QByteArray response = client.nextResponse();
    // A parse error gets 400 with Connection: close and the fixed error body plus CRLF.
    QCOMPARE(response, expectedReply("HTTP/1.1 400 Bad request !", dateOf(response), ParseErrorBody + "\r\n",
                                     "Connection: close\r\n"));
    // The connection ends with the reply: what follows on it cannot be
    // trusted to start a request.
    QVERIFY(client.waitForDisconnected());
    // nextResponse removed the reply, so anything left here arrived after it.
    QVERIFY(client.received().isEmpty());
    QVERIFY(m_seen.isEmpty());
}

void tst_QtHttpServer::hiddenRequestsNeverRun_data()
{
    // A refused request whose body (as the server or a proxy in front may
    // read it) holds requests: none of them may run.
    QTest::addColumn<QByteArray>("refused");
    QTest::addColumn<QByteArray>("hidden");
    QTest::addColumn<QString>("warning");
    // Exactly 40 bytes: 27 + 2 for the request line, 7 + 2 for Host and 2 for the blank line. A
    // Content-Length of 40 would therefore take it whole as body.
    const QByteArray hidden("GET /1?outputs=2,1 HTTP/1.1\r\nHost: a\r\n\r\n");
    QTest::newRow("HTTP/1.0 with a length") << QByteArray("POST /read HTTP/1.0\r\nContent-Length: 40\r\n\r\n")
                                            << hidden << QString();
    QByteArray padded;
    // Each copy is 249 bytes (45 of request line and header names, 200 of padding, 4 of line
    // ends). The loop stops at 161 copies, 40,089 bytes, which the declared length then covers
    // exactly.
    while (padded.size() < 40000)
        padded += "GET /1?outputs=4,1 HTTP/1.1\r\nHost: a\r\nX-Pad: " + QByteArray(200, 'p') + "\r\n\r\n";
    QTest::newRow("HTTP/1.0, 40,000 bytes of requests")
        << QByteArray("POST /read HTTP/1.0\r\nContent-Length: " + QByteArray::number(padded.size()) + "\r\n\r\n")
        << padded << QString();
    // A space before the colon, a folded continuation line and a bare CR each make the
    // Content-Length line invalid; the server logs that line and refuses the request.
    QTest::newRow("space before the colon") << QByteArray("POST /read HTTP/1.1\r\nContent-Length : 40\r\n\r\n")
                                            << hidden << QStringLiteral("\"Content-Length : 40\\r\\n\"");
    QTest::newRow("folded length") << QByteArray("POST /read HTTP/1.1\r\nHost: a\r\n Content-Length: 40\r\n\r\n")
                                   << hidden << QStringLiteral("\" Content-Length: 40\\r\\n\"");
    QTest::newRow("bare CR") << QByteArray("POST /read HTTP/1.1\r\nX: y\rContent-Length: 40\r\n\r\n") << hidden
                             << QStringLiteral("\"X: y\\rContent-Length: 40\\r\\n\"");
}

void tst_QtHttpServer::hiddenRequestsNeverRun()
{
    QFETCH(QByteArray, refused);
    QFETCH(QByteArray, hidden);
    QFETCH(QString, warning);
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable("Error : incorrect HTTP headers line : " + warning));
    QSignalSpy disconnected(m_server, &QtHttpServer::clientDisconnected);
    QVERIFY(startServer());

    // Sent apart, the way the example did it by hand: the 400 and
    // the end of the connection come first.
    RawTestClient apart;
    QVERIFY(apart.connectTo(m_port));
    QVERIFY(apart.send(refused));
    // The server closes after the 400, before the hidden requests are sent.
    QVERIFY(apart.waitForClosed());
    QVERIFY(apart.received().startsWith("HTTP/1.1 400 Bad request !\r\n"));
    QVERIFY(apart.received().contains("\r\nConnection: close\r\n"));
    // The received bytes are exactly one response: nothing followed the 400.
    QVERIFY(HttpTestClient::responseLength(apart.received()) == apart.received().size());
    // Whatever still arrives on the connection is not read as requests.
    apart.send(hidden);
    apart.close();
    // One clientDisconnected per connection; the second connection below must raise it to two.
    QTRY_COMPARE(disconnected.count(), 1);

    // In one piece, as a proxy forwards it.
    RawTestClient together;
    QVERIFY(together.connectTo(m_port));
    // The refused request and the hidden ones in a single write, so they can reach the server's
    // input together.
    together.send(refused + hidden);
    QVERIFY(together.waitForClosed());
    QVERIFY(together.received().startsWith("HTTP/1.1 400 Bad request !\r\n"));
    // Even with the hidden requests already in the server's input, exactly one response came back.
    QCOMPARE(HttpTestClient::responseLength(together.received()), together.received().size());
    together.close();
    QTRY_COMPARE(disconnected.count(), 2);
    // Across both connections, no request reached the application.
    QVERIFY(m_seen.isEmpty());
}

void tst_QtHttpServer::headGetsHeadersOnly_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("buffered") << "buffered";
    QTest::newRow("chunked") << "chunked";
    QTest::newRow("boundary") << "boundary";
}

void tst_QtHttpServer::headGetsHeadersOnly()
{
    QFETCH(QString, mode);
    // isHead of each dispatched request, in dispatch order across both connections.
    QList<bool> heads;
    m_handler = [&](QtHttpRequest *request, QtHttpReply *reply) {
        heads.append(request->isHead());
        reply->addHeader("Content-Type", "text/plain");
        if (mode == QLatin1String("buffered")) {
            reply->appendRawData("a page of text");
        } else if (mode == QLatin1String("chunked")) {
            reply->setUseChunked(true);
            emit reply->requestSendHeaders();
            reply->appendRawData("piece");
            emit reply->requestSendData();
        } else {
            // A stream writes its own head; the body follows only for GET.
            reply->setUseBoundary(true);
            // The stream sends its own status line and headers through the wrapper, so its head
            // has no Date or Server line.
            request->client()->sendRawData("HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace\r\n\r\n");
            if (!request->isHead())
                request->client()->sendFrame("--frame\r\n");
        }
    };
    QVERIFY(startServer());
    HttpTestClient get;
    QVERIFY(get.connectTo(m_port));
    get.send("GET /x HTTP/1.1\r\n\r\n");
    QVERIFY(get.waitForBytes(1));
    // Waits for the whole GET reply in each mode: a complete buffered response, the terminating
    // chunk, or the stream's frame.
    QVERIFY(TestSupport::waitUntil([&] {
        return get.received().contains("\r\n\r\n") && (mode != "buffered" || HttpTestClient::responseLength(get.received()) > 0)
            && (mode != "chunked" || get.received().endsWith("0\r\n\r\n"))
            && (mode != "boundary" || get.received().endsWith("--frame\r\n"));
    }));
    // The GET head through its blank line, the template the HEAD reply must match apart from Date.
    const QByteArray getHead = get.received().left(get.received().indexOf("\r\n\r\n") + 4);

    // HEAD, then GET on the same connection: the HEAD reply ends with its
    // head, so the GET reply's status line follows right after it.
    HttpTestClient head;
    QVERIFY(head.connectTo(m_port));
    // HEAD and GET pipelined; "HTTP/1.1 200 OK" matches the buffered "OK." status line as well as
    // the stream's own.
    head.send("HEAD /x HTTP/1.1\r\n\r\nGET /after HTTP/1.1\r\n\r\n");
    QVERIFY(TestSupport::waitUntil([&] { return head.received().count("HTTP/1.1 200 OK") == 2; }));
    // Searching from offset 1 skips the HEAD reply's status line at 0, so everything before the
    // GET's status line is the HEAD reply.
    const QByteArray headReply = head.received().left(head.received().indexOf("HTTP/1.1 200 OK", 1));
    // Either both heads carry Date (buffered and chunked) or neither does (boundary).
    QCOMPARE(dateOf(headReply).isEmpty(), dateOf(getHead).isEmpty());
    QByteArray expected = getHead;
    expected.replace(dateOf(getHead), dateOf(headReply));
    QCOMPARE(headReply, expected);
    // GET from the first connection, then HEAD and GET /after from the second.
    QCOMPARE(heads, QList<bool>({false, true, false}));
    QCOMPARE(m_seen.at(1).command, QStringLiteral("HEAD"));
    // HEAD did not end the connection.
    QVERIFY(head.isConnected());
}

void tst_QtHttpServer::nothingDispatchedAfterReset()
{
    // Two requests in one segment, then a reset: writing the first reply
    // finds the connection gone. The second request must not reach the
    // application, which was already told that the connection left.
    QStringList events;
    m_handler = [&](QtHttpRequest *request, QtHttpReply *reply) {
        events << QStringLiteral("request %1 %2").arg(request->url().path(), request->client()->guid());
        reply->appendRawData(QByteArray(64 * 1024, 'r'));
    };
    connect(m_server, &QtHttpServer::clientDisconnected, this,
            [&](const QString &guid) { events << QStringLiteral("gone %1").arg(guid); });
    QVERIFY(startServer());
    // Repeated five times because the order of reset, read and write depends on timing.
    for (int round = 0; round < 5; ++round) {
        events.clear();
        RawTestClient client;
        QVERIFY(client.connectTo(m_port));
        QVERIFY(client.send("GET / HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\n\r\n"));
        client.reset();
        // Waits until the server holds no client and has reported the departure.
        QVERIFY(TestSupport::waitUntil([&] { return m_server->clientCount() == 0 && !events.filter("gone").isEmpty(); }));
        // Exactly one departure per connection.
        QCOMPARE(events.filter("gone").size(), 1);
        // Nothing after the departure.
        QVERIFY2(events.last().startsWith(QLatin1String("gone ")), qPrintable(events.join(QLatin1Char('\n'))));
    }
}

void tst_QtHttpServer::keepAliveAndClose_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<bool>("closes");
    // Connection name and value match case-insensitively, and close anywhere in a comma list ends
    // the connection; no header or keep-alive leaves it open for a second request.
    QTest::newRow("no header") << QByteArray() << false;
    QTest::newRow("keep-alive") << QByteArray("Connection: keep-alive\r\n") << false;
    QTest::newRow("close") << QByteArray("Connection: close\r\n") << true;
    QTest::newRow("Close") << QByteArray("Connection: Close\r\n") << true;
    QTest::newRow("CLOSE, lower-case name") << QByteArray("connection: CLOSE\r\n") << true;
    QTest::newRow("upper-case name") << QByteArray("CONNECTION: cLoSe\r\n") << true;
    QTest::newRow("close in a list") << QByteArray("Connection: keep-alive, close\r\n") << true;
}

void tst_QtHttpServer::keepAliveAndClose()
{
    QFETCH(QByteArray, header);
    QFETCH(bool, closes);
    QVERIFY(startServer());
    HttpTestClient client;
    QVERIFY(client.connectTo(m_port));
    // The optional header goes between Host and the blank line; an empty one leaves a plain
    // two-line request.
    client.send("GET /first HTTP/1.1\r\nHost: a\r\n" + header + "\r\n");
    const QByteArray first = client.nextResponse();
    QCOMPARE(first, expectedReply("HTTP/1.1 200 OK.", dateOf(first), "\r\n"));
    if (closes) {
        QVERIFY(client.waitForDisconnected());
    } else {
        client.send("GET /second HTTP/1.1\r\n\r\n");
        QVERIFY(client.nextResponse().startsWith("HTTP/1.1 200 OK.\r\n"));
        QCOMPARE(m_seen.size(), 2);
        // Still open after two replies, so keep-alive is the default.
        QVERIFY(client.isConnected());
    }
}

void tst_QtHttpServer::splitLines()
{
    QVERIFY(startServer());
    HttpTestClient client;
    QVERIFY(client.connectTo(m_port));
    // Cut inside tokens and between a CR and its LF; the last two pieces carry the 4-byte body
    // that Content-Length: 4 announces.
    const QList<QByteArray> pieces{"GE", "T /spl", "it HTTP/1", ".1\r\nHo", "st: a\r", "\nContent-Len",
                                   "gth: 4\r\n", "\r\nbo", "dy"};
    for (const QByteArray &piece : pieces) {
        // No response may come after any incomplete prefix.
        QVERIFY(client.received().isEmpty());
        client.send(piece);
        // 20 ms between sends so each piece arrives on its own.
        QTest::qWait(20);
    }
    const QByteArray response = client.nextResponse();
    QVERIFY(response.startsWith("HTTP/1.1 200 OK.\r\n"));
    QCOMPARE(m_seen.size(), 1);
    QCOMPARE(m_seen.at(0).path, QStringLiteral("/split"));
    QCOMPARE(m_seen.at(0).body, QByteArray("body"));
}

void tst_QtHttpServer::pipelinedInOrder()
{
    // Each reply's body is the request path, so replies can be matched to requests.
    m_handler = [](QtHttpRequest *request, QtHttpReply *reply) { reply->appendRawData(request->url().path().toUtf8()); };
    QVERIFY(startServer());
    HttpTestClient client;
    QVERIFY(client.connectTo(m_port));
    QByteArray all;
    for (int i = 0; i < 50; ++i)
        all += "GET /r" + QByteArray::number(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    client.send(all);
    for (int i = 0; i < 50; ++i) {
        const QByteArray response = client.nextResponse();
        // The server appends CRLF to the body, so reply i ends with the blank line, /r followed by
        // i, and CRLF.
        QVERIFY2(response.endsWith("\r\n\r\n/r" + QByteArray::number(i) + "\r\n"), response.constData());
    }
}

void tst_QtHttpServer::bodyByByteCount()
{
    QVERIFY(startServer());
    HttpTestClient client;
    QVERIFY(client.connectTo(m_port));
    // Three requests in one write: a lower-case header name, a length with leading zeros, and a
    // GET without a body. Each body ends exactly at its byte count, and the next request starts on
    // the byte after.
    client.send("POST /p HTTP/1.1\r\ncontent-length: 5\r\n\r\nhelloPOST /q HTTP/1.1\r\nContent-Length: 007\r\n\r\n"
                "1234567GET /g HTTP/1.1\r\n\r\n");
    for (int i = 0; i < 3; ++i)
        QVERIFY(client.nextResponse().startsWith("HTTP/1.1 200 OK.\r\n"));
    QCOMPARE(m_seen.size(), 3);
    QCOMPARE(m_seen.at(0).body, QByteArray("hello"));
    QCOMPARE(m_seen.at(0).contentLength, QByteArray("5"));
    QCOMPARE(m_seen.at(1).body, QByteArray("1234567"));
    // "007" is read as 7 and reported back as "7".
    QCOMPARE(m_seen.at(1).contentLength, QByteArray("7"));
    QCOMPARE(m_seen.at(2).command, QStringLiteral("GET"));
    QCOMPARE(m_seen.at(2).path, QStringLiteral("/g"));
    // Without a Content-Length header the request reports "0".
    QCOMPARE(m_seen.at(2).contentLength, QByteArray("0"));
}

void tst_QtHttpServer::limits_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("statusLine");
    // The path alone is MaxLineLength bytes, so with the method and version the request line goes
    // past the limit.
    const int max = QtHttpRequestParser::MaxLineLength;
    QTest::newRow("request line") << QByteArray("GET /" + QByteArray(max, 'a') + " HTTP/1.1\r\n\r\n")
                                  << QByteArray("HTTP/1.1 400 Bad request !");
    // An overlong header line gets 431, where an overlong request line gets 400.
    QTest::newRow("header line") << QByteArray("GET / HTTP/1.1\r\nX: " + QByteArray(max, 'v') + "\r\n\r\n")
                                 << QByteArray("HTTP/1.1 431 Request Header Fields Too Large");
    QByteArray headers;
    // The loop runs with <=, giving MaxHeaderLines + 1 header lines, one over the limit.
    for (int i = 0; i <= QtHttpRequestParser::MaxHeaderLines; ++i)
        headers += "X-" + QByteArray::number(i) + ": v\r\n";
    QTest::newRow("header count") << QByteArray("GET / HTTP/1.1\r\n" + headers + "\r\n")
                                  << QByteArray("HTTP/1.1 431 Request Header Fields Too Large");
    // Refused on the declared length alone, with no body sent.
    QTest::newRow("body size") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n")
                               << QByteArray("HTTP/1.1 413 Payload Too Large");
    // Also refused while 2,000,000 body bytes are still being sent.
    QTest::newRow("body size, sent") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n"
                                                   + QByteArray(2000000, 'b'))
                                     << QByteArray("HTTP/1.1 413 Payload Too Large");
    QTest::newRow("negative length") << QByteArray("POST / HTTP/1.1\r\nContent-Length: -3\r\n\r\nabc")
                                     << QByteArray("HTTP/1.1 400 Bad request !");
    // A request with Transfer-Encoding gets 501 with an empty reason phrase.
    QTest::newRow("transfer-encoding") << QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
                                       << QByteArray("HTTP/1.1 501 ");
}

void tst_QtHttpServer::limits()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, statusLine);
    QVERIFY(startServer());
    HttpTestClient client;
    QVERIFY(client.connectTo(m_port));
    client.send(bytes);
    const QByteArray response = client.nextResponse();
    // Only the first 80 bytes go into the failure message.
    QVERIFY2(response.startsWith(statusLine + "\r\n"), response.left(80).constData());
    QVERIFY(response.contains("\r\nConnection: close\r\n"));
    QVERIFY(client.waitForDisconnected());
    QVERIFY(m_seen.isEmpty());
    // The refused connection is gone from the server's count as well.
    QTRY_COMPARE(m_server->clientCount(), 0);
}

void tst_QtHttpServer::slowRequestDropped()
{
    // 300 ms to finish a request; the checks below show it applies only while a request is
    // incomplete on a non-streaming connection.
    m_server->setRequestTimeout(300);
    m_handler = [](QtHttpRequest *request, QtHttpReply *reply) {
        if (request->url().path() == QLatin1String("/stream"))
            reply->setUseBoundary(true);
    };
    QSignalSpy connected(m_server, &QtHttpServer::clientConnected);
    QSignalSpy disconnected(m_server, &QtHttpServer::clientDisconnected);
    QVERIFY(startServer());

    HttpTestClient idle;
    QVERIFY(idle.connectTo(m_port));
    idle.send("GET / HTTP/1.1\r\n\r\n");
    QVERIFY(!idle.nextResponse().isEmpty());

    HttpTestClient streaming;
    QVERIFY(streaming.connectTo(m_port));
    streaming.send("GET /stream HTTP/1.1\r\n\r\n");
    QTRY_COMPARE(m_seen.size(), 2);
    // A partial request on a streaming connection, which is not dropped.
    streaming.send("GET /more HTTP/1.1\r\n");

    HttpTestClient slow;
    QVERIFY(slow.connectTo(m_port));
    // Waits for the third clientConnected so that index 2 below is this connection's guid.
    QTRY_COMPARE(connected.count(), 3);
    // Headers started but never ended.
    slow.send("GET / HTTP/1.1\r\nHost: x\r\n");

    QVERIFY(slow.waitForDisconnected());
    QTRY_COMPARE(disconnected.count(), 1);
    // The one connection dropped is the slow one.
    QCOMPARE(disconnected.at(0).at(0), connected.at(2).at(0));
    QCOMPARE(m_server->clientCount(), 2);
    // Between requests, an idle connection is not held to the request timeout.
    QVERIFY(idle.isConnected());
    QVERIFY(streaming.isConnected());
}

void tst_QtHttpServer::guidIsStable()
{
    QSignalSpy connected(m_server, &QtHttpServer::clientConnected);
    QSignalSpy disconnected(m_server, &QtHttpServer::clientDisconnected);
    QVERIFY(startServer());
    {
        HttpTestClient client;
        QVERIFY(client.connectTo(m_port));
        client.send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
        QVERIFY(!client.nextResponse().isEmpty());
        QVERIFY(!client.nextResponse().isEmpty());
        HttpTestClient other;
        QVERIFY(other.connectTo(m_port));
        other.send("GET /c HTTP/1.1\r\n\r\n");
        QVERIFY(!other.nextResponse().isEmpty());
    }
    QTRY_COMPARE(disconnected.count(), 2);
    QCOMPARE(connected.count(), 2);
    const QString first = connected.at(0).at(0).toString();
    const QString second = connected.at(1).at(0).toString();
    // 32 lower-case hex digits.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(first).hasMatch());
    QVERIFY(first != second);
    QCOMPARE(m_seen.size(), 3);
    QCOMPARE(m_seen.at(0).guid, first);
    QCOMPARE(m_seen.at(1).guid, first);
    QCOMPARE(m_seen.at(2).guid, second);
    // Compared as sets, since the two disconnects come in no fixed order.
    QCOMPARE(QSet<QString>({disconnected.at(0).at(0).toString(), disconnected.at(1).at(0).toString()}),
             QSet<QString>({first, second}));
}

void tst_QtHttpServer::connectDisconnectWithoutRequest()
{
    QSignalSpy connected(m_server, &QtHttpServer::clientConnected);
    QSignalSpy disconnected(m_server, &QtHttpServer::clientDisconnected);
    QVERIFY(startServer());
    {
        HttpTestClient client;
        QVERIFY(client.connectTo(m_port));
        // Connected once the server has noticed, so leaving the scope is a real disconnect without
        // any request.
        QTRY_COMPARE(connected.count(), 1);
    }
    QTRY_COMPARE(disconnected.count(), 1);
    QCOMPARE(connected.count(), 1);
    // The disconnect carries the same guid as the connect.
    QCOMPARE(disconnected.at(0).at(0), connected.at(0).at(0));
    QCOMPARE(m_server->clientCount(), 0);
    QVERIFY(m_seen.isEmpty());
}

void tst_QtHttpServer::hostileInput_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QByteArray binary;
    // 37 is odd, so i * 37 + 11 modulo 256 runs through all 256 byte values, NUL among them, once
    // every 256 steps; 4096 bytes is sixteen such runs.
    for (int i = 0; i < 4096; ++i)
        binary += char((i * 37 + 11) & 0xff);
    QTest::newRow("binary with NULs") << binary + "\n";
    QTest::newRow("NUL bytes") << QByteArray(3000, '\0') + "\r\n";
    // The length is given explicitly because the literal contains NULs, which would otherwise end
    // it.
    QTest::newRow("NUL in header") << QByteArray("GET / HTTP/1.1\r\nX\0Y: a\0b\r\nbad\0line\r\n", 37);
    // 300,000 bytes with no line end at all.
    QTest::newRow("huge line") << QByteArray(300000, 'A');
    QByteArray endless("GET / HTTP/1.1\r\n");
    // 5000 header lines with no blank line to end them.
    for (int i = 0; i < 5000; ++i)
        endless += "X-Endless: header line\r\n";
    QTest::newRow("endless headers") << endless;
    QTest::newRow("non-numeric length") << QByteArray("POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\nxyz");
    // One more than 2^64, too large for a 64-bit integer.
    QTest::newRow("overflowing length") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 18446744073709551617\r\n\r\n");
    QTest::newRow("utf-8 garbage line") << QByteArray("\xc3\x28 \xe2\x82 \xf0\x28\x8c\x28\r\n");
}

void tst_QtHttpServer::hostileInput()
{
    QFETCH(QByteArray, bytes);
    QVERIFY(startServer());
    // The log escapes NUL as \x00; after the second one the quoting breaks with "" so that the
    // following b, a hex digit, is not read into the escape.
    if (QByteArray(QTest::currentDataTag()) == "NUL in header")
        QTest::ignoreMessage(QtWarningMsg, "Error : incorrect HTTP headers line : \"X\\x00Y: a\\x00\"\"b\\r\\n\"");
    {
        HttpTestClient client;
        QVERIFY(client.connectTo(m_port));
        client.send(bytes);
        // Answered with a 4xx status, or at least closed.
        QVERIFY(TestSupport::waitUntil([&] {
            return client.received().startsWith("HTTP/1.1 4") || !client.isConnected();
        }));
        if (!client.received().isEmpty())
            QVERIFY(client.received().startsWith("HTTP/1.1 4"));
    }
    // None of the inputs reached the application, and a normal request afterwards is still
    // answered.
    QVERIFY(m_seen.isEmpty());
    // Still serving.
    QVERIFY(request("GET /ok HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 200 OK.\r\n"));
}

void tst_QtHttpServer::requestCutAtAnyByte()
{
    QVERIFY(startServer());
    const QByteArray bytes("POST /cut HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbody");
    // Every proper prefix, from 1 byte up to one byte short of the full request, each followed by
    // a close.
    for (int cut = 1; cut < bytes.size(); ++cut) {
        HttpTestClient client;
        QVERIFY(client.connectTo(m_port));
        client.send(bytes.left(cut));
        client.socket().disconnectFromHost();
        QVERIFY(client.waitForDisconnected());
    }
    // All cut connections are released and none was dispatched; the whole request then succeeds.
    QTRY_COMPARE(m_server->clientCount(), 0);
    QVERIFY(m_seen.isEmpty());
    QVERIFY(request(bytes).startsWith("HTTP/1.1 200 OK.\r\n"));
}

void tst_QtHttpServer::manyIdleConnections()
{
    QVERIFY(startServer());
    QSignalSpy disconnected(m_server, &QtHttpServer::clientDisconnected);
    std::vector<std::unique_ptr<HttpTestClient>> clients;
    // 500 equals the default per-address limit and half the default maximum of 1000 that
    // connectionBoundsByDefault checks.
    const int count = 500;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<HttpTestClient>());
        // Connects without waiting, so all 500 connections are in progress at once.
        clients.back()->socket().connectToHost(QHostAddress::LocalHost, m_port);
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_server->clientCount(), count, 20000);
    // That host holds half the port now; another is still served.
    {
        HttpTestClient other;
        QVERIFY(other.connectFrom("127.0.0.2", m_port));
        other.send("GET / HTTP/1.1\r\n\r\n");
        QVERIFY(other.nextResponse().startsWith("HTTP/1.1 200 OK.\r\n"));
    }
    clients.clear();
    QTRY_COMPARE_WITH_TIMEOUT(m_server->clientCount(), 0, 20000);
    // The 500 plus the one from 127.0.0.2.
    QCOMPARE(disconnected.count(), count + 1);
}

// What an idle keep-alive connection holds after one request: the objects
// of the connection and its parser, not a read block of the socket (16 KiB
// that QTcpSocket keeps for the connection's life once bytes were copied
// out of it).
void tst_QtHttpServer::idleConnectionHeap()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("the sanitizer's allocator does not report through mallinfo2");
#else
    QVERIFY(startServer());
    const QByteArray request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Open, ask and idle `count` connections; true once every reply is in.
    auto openIdle = [&](std::vector<std::unique_ptr<RawTestClient>> &clients, int count) {
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<RawTestClient>());
            if (!clients.back()->startConnect(m_port) || !clients.back()->send(request))
                return false;
        }
        return TestSupport::waitUntil([&clients] {
            for (const auto &client : clients) {
                client->readAvailable();
                if (!client->received().contains("\r\n\r\n"))
                    return false;
            }
            return true;
        }, 20000);
    };
    // Warm up: the first connections touch allocator arenas and Qt's
    // shared structures.
    std::vector<std::unique_ptr<RawTestClient>> warmup;
    // The warm-up connections are closed and their records dropped before the baseline is taken.
    QVERIFY(openIdle(warmup, 20));
    warmup.clear();
    QTRY_COMPARE(m_server->clientCount(), 0);
    m_seen.clear();
    QCoreApplication::processEvents();

    const int count = 200;
    std::vector<std::unique_ptr<RawTestClient>> clients;
    clients.reserve(count);
    // uordblks is the allocator's count of bytes in use, so the difference covers what the 200
    // connections hold.
    const size_t before = mallinfo2().uordblks;
    QVERIFY(openIdle(clients, count));
    QCOMPARE(m_server->clientCount(), count);
    // Dropped before measuring so the test's own record does not count against the server.
    m_seen.clear(); // the test's own record of the requests
    QCoreApplication::processEvents();
    const double perConnection = double(mallinfo2().uordblks - before) / count;
    qInfo("heap per idle connection: %.0f bytes", perConnection);
    // The bound of 6 KiB is below the 16 KiB read block, so keeping that block for every
    // connection would fail it.
    QVERIFY2(perConnection < 6 * 1024, qPrintable(QString::number(perConnection)));
#endif
}

void tst_QtHttpServer::deleteServerWithLiveConnections()
{
    m_handler = [](QtHttpRequest *request, QtHttpReply *reply) {
        if (request->url().path() == QLatin1String("/stream"))
            reply->setUseBoundary(true);
    };
    QVERIFY(startServer());
    HttpTestClient streaming;
    HttpTestClient idle;
    HttpTestClient partial;
    QVERIFY(streaming.connectTo(m_port));
    QVERIFY(idle.connectTo(m_port));
    QVERIFY(partial.connectTo(m_port));
    streaming.send("GET /stream HTTP/1.1\r\n\r\n");
    partial.send("GET / HTTP/1.1\r\n");
    QTRY_COMPARE(m_seen.size(), 1);
    QTRY_COMPARE(m_server->clientCount(), 3);
    // Deleted with a streaming, an idle and a half-sent connection open; each client must see its
    // connection close.
    delete m_server;
    m_server = nullptr;
    QVERIFY(streaming.waitForDisconnected());
    QVERIFY(idle.waitForDisconnected());
    QVERIFY(partial.waitForDisconnected());
}

namespace {

// A self-signed certificate for 127.0.0.1 and its key, made with openssl.
bool makeCertificate(const QTemporaryDir &dir, QSslKey *key, QSslCertificate *certificate, QString *failure)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                   dir.filePath(QStringLiteral("key.pem")), QStringLiteral("-out"),
                   dir.filePath(QStringLiteral("cert.pem")), QStringLiteral("-days"), QStringLiteral("1"),
                   QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                   QStringLiteral("subjectAltName=IP:127.0.0.1")});
    // Fails on a 60 s timeout, a crash or a nonzero exit, with openssl's stderr in the message.
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        *failure = QStringLiteral("openssl failed: %1 %2")
                       .arg(openssl.errorString(), QString::fromLocal8Bit(openssl.readAllStandardError()));
        return false;
    }
    QFile keyFile(dir.filePath(QStringLiteral("key.pem")));
    QFile certFile(dir.filePath(QStringLiteral("cert.pem")));
    if (!keyFile.open(QIODevice::ReadOnly) || !certFile.open(QIODevice::ReadOnly)) {
        *failure = QStringLiteral("openssl wrote no files");
        return false;
    }
    *key = QSslKey(keyFile.readAll(), QSsl::Rsa, QSsl::Pem);
    *certificate = QSslCertificate(certFile.readAll(), QSsl::Pem);
    // Unparseable PEM data shows up as a null key or certificate.
    if (key->isNull() || certificate->isNull()) {
        *failure = QStringLiteral("unreadable key or certificate");
        return false;
    }
    return true;
}

} // namespace

void tst_QtHttpServer::tlsRequestAnswered()
{
    if (!QSslSocket::supportsSsl())
        QSKIP("no TLS support in this Qt");
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
        QSKIP("openssl is not installed (scripts/setup installs it)");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QSslKey key;
    QSslCertificate certificate;
    QString failure;
    QVERIFY2(makeCertificate(dir, &key, &certificate, &failure), qPrintable(failure));

    m_handler = [](QtHttpRequest *request, QtHttpReply *reply) {
        reply->addHeader("Content-Type", "text/plain");
        reply->appendRawData("secure " + request->url().path().toUtf8());
    };
    // setUseSecure with no argument turns TLS on, as useSecure confirms.
    m_server->setUseSecure();
    QVERIFY(m_server->useSecure());
    m_server->setPrivateKey(key);
    m_server->setCertificates({certificate});
    QSignalSpy disconnected(m_server, &QtHttpServer::clientDisconnected);
    QVERIFY(startServer());

    HttpTestClient client;
    QSslConfiguration config = client.socket().sslConfiguration();
    // The self-signed certificate becomes the client's only CA, and VerifyPeer makes the handshake
    // fail unless the server presents it for 127.0.0.1.
    config.setCaCertificates({certificate});
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    client.socket().setSslConfiguration(config);
    QSignalSpy encrypted(&client.socket(), &QSslSocket::encrypted);
    client.socket().connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_port);
    // The request is sent only after encrypted, so it travels inside the session.
    QTRY_COMPARE(encrypted.count(), 1);
    client.send("GET /tls HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const QByteArray response = client.nextResponse();
    // The reply has the same bytes as a plain one, the extra header sitting before Content-Length.
    QCOMPARE(response, expectedReply("HTTP/1.1 200 OK.", dateOf(response), "secure /tls\r\n",
                                     "Content-Type: text/plain\r\n"));
    client.socket().disconnectFromHost();
    QTRY_COMPARE(disconnected.count(), 1);
    QCOMPARE(m_server->clientCount(), 0);
}

void tst_QtHttpServer::tlsWithoutKeyDropsHandshake()
{
    if (!QSslSocket::supportsSsl())
        QSKIP("no TLS support in this Qt");
    // TLS on, but neither key nor certificate set, so the handshake cannot complete.
    m_server->setUseSecure(true);
    QSignalSpy connected(m_server, &QtHttpServer::clientConnected);
    QSignalSpy disconnected(m_server, &QtHttpServer::clientDisconnected);
    QVERIFY(startServer());

    HttpTestClient client;
    QSignalSpy encrypted(&client.socket(), &QSslSocket::encrypted);
    client.socket().connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_port);
    // The server still reports the connection and then its departure, with the same guid, and
    // dispatches nothing.
    QTRY_COMPARE(disconnected.count(), 1);
    QCOMPARE(connected.count(), 1);
    QCOMPARE(disconnected.at(0).at(0), connected.at(0).at(0));
    QCOMPARE(m_server->clientCount(), 0);
    QVERIFY(client.waitForDisconnected());
    QCOMPARE(encrypted.count(), 0);
    QVERIFY(m_seen.isEmpty());
}

void tst_QtHttpServer::connectionBoundsByDefault()
{
    // Defaults; per address is half the maximum, as oneAddressHoldsHalfThePort also shows with a
    // lowered maximum.
    QCOMPARE(m_server->idleTimeout(), 60000);
    QCOMPARE(m_server->handshakeTimeout(), 10000);
    QCOMPARE(m_server->maxConnections(), 1000);
    QCOMPARE(m_server->maxConnectionsPerAddress(), 500);
    QCOMPARE(m_server->writeStallTimeout(), 30000);
}

void tst_QtHttpServer::idleConnectionsClosed()
{
    // 300 ms idle limit; the stream below is exempt from it.
    m_server->setIdleTimeout(300);
    m_handler = [](QtHttpRequest *request, QtHttpReply *reply) {
        if (request->url().path() == QLatin1String("/stream"))
            reply->setUseBoundary(true);
    };
    QSignalSpy disconnected(m_server, &QtHttpServer::clientDisconnected);
    QVERIFY(startServer());
    HttpTestClient silent;
    HttpTestClient served;
    HttpTestClient streaming;
    QVERIFY(silent.connectTo(m_port));
    QVERIFY(served.connectTo(m_port));
    QVERIFY(streaming.connectTo(m_port));
    served.send("GET / HTTP/1.1\r\n\r\n");
    QVERIFY(!served.nextResponse().isEmpty());
    streaming.send("GET /stream HTTP/1.1\r\n\r\n");
    QTRY_COMPARE(m_seen.size(), 2);

    // A connection that never sent a request, and one between requests.
    QVERIFY(silent.waitForDisconnected());
    QVERIFY(served.waitForDisconnected());
    QTRY_COMPARE(disconnected.count(), 2);
    // A stream is never idle, however long it runs.
    TestSupport::waitUntil([] { return false; }, 1000);
    QVERIFY(streaming.isConnected());
    QCOMPARE(m_server->clientCount(), 1);
}

void tst_QtHttpServer::unfinishedHandshakeDropped()
{
    if (!QSslSocket::supportsSsl())
        QSKIP("no TLS support in this Qt");
    m_server->setUseSecure(true);
    // 300 ms to complete the TLS handshake, against the 60 s idle default.
    m_server->setHandshakeTimeout(300);
    QSignalSpy connected(m_server, &QtHttpServer::clientConnected);
    QSignalSpy disconnected(m_server, &QtHttpServer::clientDisconnected);
    QVERIFY(startServer());
    // Connects and never says hello; the idle limit is far off.
    RawTestClient client;
    QVERIFY(client.connectTo(m_port));
    QTRY_COMPARE(connected.count(), 1);
    QVERIFY(client.waitForClosed());
    QTRY_COMPARE(disconnected.count(), 1);
    QCOMPARE(m_server->clientCount(), 0);
}

void tst_QtHttpServer::pipelinedRepliesBounded()
{
    const int bodySize = 16 * 1024;
    qint64 maxQueued = 0;
    m_handler = [&](QtHttpRequest *request, QtHttpReply *reply) {
        // Sampled as each request is dispatched; the checks below bound it by MaxQueuedReplyBytes.
        maxQueued = qMax(maxQueued, request->client()->bytesToWrite());
        QByteArray body = request->url().path().toLatin1() + "|";
        // Each body is its path and a bar padded with dots to 16 KiB, e.g. "/0|" and 16,381 dots.
        body.append(QByteArray(bodySize - body.size(), '.'));
        reply->appendRawData(body);
    };
    QVERIFY(startServer());
    // A client that pipelines thousands of requests in one write and reads
    // nothing: its replies must not pile up in memory.
    RawTestClient client;
    QVERIFY(client.connectTo(m_port, 4096));
    const int count = 3000;
    QByteArray requests;
    for (int i = 0; i < count; ++i)
        requests += "GET /" + QByteArray::number(i) + " HTTP/1.1\r\n\r\n";
    QVERIFY(client.send(requests));
    QTRY_VERIFY(!m_seen.isEmpty());
    TestSupport::waitUntil([] { return false; }, 500);
    // With the client reading nothing, not all 3000 requests have been dispatched after 500 ms.
    QVERIFY(m_seen.size() < count);
    // One reply: the 16 KiB body plus room for status line, headers and the body's CRLF.
    const qint64 reply = bodySize + 200;
    // While the client read nothing, the queue at dispatch never went past the limit.
    QVERIFY2(maxQueued <= QtHttpClientWrapper::MaxQueuedReplyBytes, QByteArray::number(maxQueued));
    QtHttpClientWrapper *wrapper = nullptr;
    // Wraps the handler, with the previous one copied into the lambda, to keep the wrapper so
    // bytesToWrite can be sampled while the client reads.
    m_handler = [&, previous = m_handler](QtHttpRequest *request, QtHttpReply *r) {
        wrapper = request->client();
        previous(request, r);
    };

    // Reading, the client gets every reply, in order.
    QVERIFY(TestSupport::waitUntil(
        [&] {
            client.readAvailable();
            if (wrapper)
                maxQueued = qMax(maxQueued, wrapper->bytesToWrite());
            // Done once the last reply has arrived whole (what the server
            // wrote may still be on its way through the kernel).
            const QByteArray tail = client.received().right(bodySize + 1024);
            // Last start of the final reply's body, searched within the last body length plus 1
            // KiB of received data.
            const int last = tail.lastIndexOf("\r\n\r\n/" + QByteArray::number(count - 1) + "|");
            // Done when all requests were dispatched, nothing is queued, and the final reply's 16
            // KiB body follows its 4-byte blank line in full.
            return m_seen.size() == count && (!wrapper || wrapper->bytesToWrite() == 0) && last >= 0
                && tail.size() >= last + 4 + bodySize;
        },
        60000));
    // While draining, the queue may pass the limit by at most one reply.
    QVERIFY2(maxQueued <= QtHttpClientWrapper::MaxQueuedReplyBytes + reply, QByteArray::number(maxQueued));
    QByteArray &received = client.received();
    // No further bytes arrive within 200 ms.
    QVERIFY(client.waitForBytes(received.size() + 1, 200) == false);
    int pos = 0;
    for (int i = 0; i < count; ++i) {
        // A window of body plus 1000 bytes holds one whole reply; responseLength finds where it
        // ends, and the loop walks the replies in order.
        const int length = HttpTestClient::responseLength(received.mid(pos, bodySize + 1000));
        QVERIFY2(length > 0, qPrintable(QString::number(i)));
        const QByteArray response = received.mid(pos, length);
        QVERIFY2(response.contains("\r\n\r\n/" + QByteArray::number(i) + "|"), qPrintable(QString::number(i)));
        pos += length;
    }
    // The replies fill the received data exactly, with nothing between or after them.
    QCOMPARE(pos, received.size());
}

void tst_QtHttpServer::connectionLimit()
{
    TestSupport::LogCapture log;
    m_server->setMaxConnections(3);
    QVERIFY(startServer());
    // Each from a host of its own: one host may hold only half the port.
    std::vector<std::unique_ptr<HttpTestClient>> accepted;
    for (int i = 0; i < 3; ++i) {
        accepted.push_back(std::make_unique<HttpTestClient>());
        QVERIFY(accepted.back()->connectFrom("127.0.0." + QByteArray::number(i + 1), m_port));
        QTRY_COMPARE(m_server->clientCount(), i + 1);
    }
    // The limit is logged once, when the third connection fills it.
    QCOMPARE(log.count(QStringLiteral("Connection limit reached (3), not accepting")), 1);

    // Further clients wait in the kernel's backlog: connected, not closed,
    // not served.
    HttpTestClient waiting1;
    HttpTestClient waiting2;
    QVERIFY(waiting1.connectFrom("127.0.0.4", m_port));
    QVERIFY(waiting2.connectFrom("127.0.0.5", m_port));
    waiting1.send("GET /first HTTP/1.1\r\n\r\n");
    waiting2.send("GET /second HTTP/1.1\r\n\r\n");
    // Runs the event loop for 300 ms, then checks that neither waiting client was accepted or
    // served.
    TestSupport::waitUntil([] { return false; }, 300);
    QCOMPARE(m_server->clientCount(), 3);
    QVERIFY(waiting1.isConnected());
    QVERIFY(waiting2.isConnected());
    QVERIFY(waiting1.received().isEmpty());
    QVERIFY(m_seen.isEmpty());
    // Still one limit message, despite the two clients waiting.
    QCOMPARE(log.count(QStringLiteral("Connection limit reached")), 1);

    // One closes: the first waiting client is taken and served.
    accepted.front()->socket().disconnectFromHost();
    QVERIFY(waiting1.nextResponse().startsWith("HTTP/1.1 200 OK.\r\n"));
    QCOMPARE(m_server->clientCount(), 3);
    QVERIFY(log.contains(QStringLiteral("Accepting connections again")));
    TestSupport::waitUntil([] { return false; }, 200);
    // waiting2 stays unserved while the count is back at 3.
    QVERIFY(waiting2.received().isEmpty());
    accepted.back()->socket().disconnectFromHost();
    QVERIFY(waiting2.nextResponse().startsWith("HTTP/1.1 200 OK.\r\n"));
    // Only the two waiting clients sent requests.
    QCOMPARE(m_seen.size(), 2);
}

namespace {

// Restores the descriptor limit however the test ends.
struct DescriptorLimit
{
    // The limits in force before lower changed them, restored by the destructor.
    rlimit saved {};
    bool lowered = false;
    bool lower(rlim_t soft)
    {
        // Refuses a soft limit above the hard one, which setrlimit would reject.
        if (::getrlimit(RLIMIT_NOFILE, &saved) != 0 || soft > saved.rlim_max)
            return false;
        rlimit limit = saved;
        limit.rlim_cur = soft;
        lowered = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
        return lowered;
    }
    QList<int> fillers;
    // Opens /dev/null until a descriptor above highest comes back. The kernel hands out the lowest
    // free number, so every number up to highest is then in use. Kept descriptors go to fillers,
    // and the one above highest is closed.
    bool fillGapsBelow(int highest)
    {
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return false;
            if (fd > highest) {
                ::close(fd);
                return true;
            }
            fillers.append(fd);
        }
    }
    ~DescriptorLimit()
    {
        // The limit is restored before the fillers are closed.
        if (lowered)
            ::setrlimit(RLIMIT_NOFILE, &saved);
        for (const int fd : qAsConst(fillers))
            ::close(fd);
    }
};

int highestOpenDescriptor()
{
    int highest = 0;
    // Each entry in /proc/self/fd is the number of an open descriptor; QDir::System is needed to
    // list entries for sockets and other non-regular files.
    const QStringList entries = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString &entry : entries)
        highest = qMax(highest, entry.toInt());
    return highest;
}

double cpuSeconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // User plus system CPU time of the process, in seconds.
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

void tst_QtHttpServer::descriptorLimit()
{
    TestSupport::LogCapture log;
    QVERIFY(startServer());
    // A listener that has served before has met the routine "no connection
    // waiting" error: QTcpServer would then take running out of descriptors
    // for a temporary error too, and retry at full speed.
    QVERIFY(request("GET /first HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 200 OK.\r\n"));
    QTRY_COMPARE(m_server->clientCount(), 0);
    // Runs pending deferred deletes so the finished connection's objects are gone before
    // descriptors are counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Clients take their descriptors first; then the process may open only
    // a few more, fewer than the server needs to accept them all.
    const int clientCount = 20;
    std::vector<std::unique_ptr<RawTestClient>> clients;
    for (int i = 0; i < clientCount; ++i) {
        clients.push_back(std::make_unique<RawTestClient>());
        // Each client's descriptor is opened here, before the limit is lowered.
        QVERIFY(clients.back()->startConnect(m_port));
    }
    DescriptorLimit limit;
    const int highest = highestOpenDescriptor();
    // Descriptors are numbered from the lowest free one: fill the gaps that
    // earlier connections left, so that the limit leaves room for exactly
    // three more.
    QVERIFY(limit.fillGapsBelow(highest));
    // Every number up to highest is in use, so a soft limit of highest + 4 leaves exactly three:
    // with highest 40 the limit is 44 and descriptors 41, 42 and 43 remain.
    QVERIFY(limit.lower(rlim_t(highest + 1 + 3)));

    // A nested loop runs the server for one second; under 0.25 s of CPU in that time means accept
    // is not retried in a tight loop while descriptors are exhausted.
    const double before = cpuSeconds();
    {
        QEventLoop loop;
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    const double spent = cpuSeconds() - before;
    QVERIFY2(spent < 0.25, qPrintable(QString::number(spent)));
    // Some clients were accepted with the spare descriptors, but not all 20.
    QVERIFY(m_server->clientCount() > 0);
    QVERIFY(m_server->clientCount() < clientCount);
    // The exhaustion is logged once, not on every retry.
    QCOMPARE(log.count(QStringLiteral("Cannot accept connections")), 1);

    // Once clients go, the server accepts again and serves a new one, still
    // under the lowered limit.
    clients.clear();
    QTRY_COMPARE_WITH_TIMEOUT(m_server->clientCount(), 0, 5000);
    RawTestClient fresh;
    QVERIFY(fresh.connectTo(m_port));
    QVERIFY(fresh.send("GET /again HTTP/1.1\r\n\r\n"));
    QVERIFY(TestSupport::waitUntil([&] {
        fresh.readAvailable();
        return HttpTestClient::responseLength(fresh.received()) > 0;
    }));
    QVERIFY(fresh.received().startsWith("HTTP/1.1 200 OK.\r\n"));
    QVERIFY(log.contains(QStringLiteral("Accepting connections again")));
}

void tst_QtHttpServer::badRequestsLoggedSparingly()
{
    QVERIFY(startServer());
    TestSupport::LogCapture log;
    const QString error = QStringLiteral("Error : incorrect HTTP headers line :");
    // An 8000-byte line with no colon, which fails as a header line.
    const QByteArray longLine(8000, 'x');
    const int burst = 40;
    QElapsedTimer elapsed;
    elapsed.start();
    // A bad request ends its connection: one connection each.
    for (int i = 0; i < burst; ++i)
        QVERIFY(request("GET / HTTP/1.1\r\n" + longLine + "\r\n\r\n").startsWith("HTTP/1.1 400 "));
    const int logged = log.count(error);
    QVERIFY(logged >= 1);
    // At most five logged per second started: 5 if the 40 requests take under a second, 10 if
    // under two.
    QVERIFY2(logged <= 5 * (1 + int(elapsed.elapsed() / 1000)), qPrintable(QString::number(logged)));
    for (const QString &line : log.lines()) {
        if (!line.contains(error))
            continue;
        // The line is cut: 200 of its characters, not 8000.
        QVERIFY2(line.size() < 300, qPrintable(line.left(400)));
        // Exactly 200 x characters of the line survive.
        QVERIFY(line.contains(QString(200, QLatin1Char('x'))));
        QVERIFY(!line.contains(QString(201, QLatin1Char('x'))));
    }

    // After a pause the next one is logged, with how many were left out.
    TestSupport::waitUntil([] { return false; }, 1100);
    // Sent after a pause of more than a second, so this bad line is logged.
    QVERIFY(request("GET / HTTP/1.1\r\nshort\r\n\r\n").startsWith("HTTP/1.1 400 "));
    QVERIFY(log.contains(error + QStringLiteral(" \"short\\r\\n\"")));
    int left = 0;
    // Each summary line reports how many were left out; those counts plus the lines logged must
    // account for all 41 bad requests.
    static const QRegularExpression leftOut(QStringLiteral("\\.\\.\\. (\\d+) more bad requests not logged"));
    for (const QString &line : log.lines()) {
        const QRegularExpressionMatch m = leftOut.match(line);
        if (m.hasMatch())
            left += m.captured(1).toInt();
    }
    QVERIFY(left > 0);
    QCOMPARE(log.count(error) + left, burst + 1);
}

void tst_QtHttpServer::stalledWritesClosed_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("stream") << "/stream";
    QTest::newRow("large reply") << "/large";
}

void tst_QtHttpServer::stalledWritesClosed()
{
    QFETCH(QString, path);
    // A 1000 ms write stall limit instead of the 30 s default.
    const int stall = 1000;
    m_server->setWriteStallTimeout(stall);
    QList<QPointer<QtHttpClientWrapper>> streams;
    m_handler = [&](QtHttpRequest *request, QtHttpReply *reply) {
        if (request->url().path() == QLatin1String("/large")) {
            // A 16 MiB buffered reply, which a peer reading nothing cannot take in.
            reply->appendRawData(QByteArray(16 * 1024 * 1024, 'l'));
            return;
        }
        reply->setUseBoundary(true);
        streams << request->client();
    };
    // A frame every 20 ms to every stream, as a live channel sends them.
    QTimer frames;
    const QByteArray frame(64 * 1024, 'f');
    // Each tick sends a 64 KiB frame to every live stream: 50 ticks a second, 3200 KiB a second
    // per stream.
    connect(&frames, &QTimer::timeout, this, [&] {
        for (const QPointer<QtHttpClientWrapper> &stream : qAsConst(streams)) {
            if (stream)
                stream->sendFrame(frame);
        }
    });
    frames.start(20);
    QSignalSpy disconnected(m_server, &QtHttpServer::clientDisconnected);
    QVERIFY(startServer());

    // One peer reads nothing at all, the other reads steadily but slowly:
    // 16 KB at a time, with the usual receive window (on loopback a tiny
    // window reopens only at the kernel's zero-window probes, seconds apart).
    RawTestClient stuck;
    RawTestClient slow;
    QVERIFY(stuck.connectTo(m_port, 4096));
    QVERIFY(slow.connectTo(m_port));
    qint64 slowRead = 0;
    const auto readSome = [&] {
        char buffer[16 * 1024];
        // Non-blocking read of at most 16 KiB, so a poll never waits.
        const ssize_t n = ::recv(slow.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            slowRead += n;
    };
    const QByteArray get = "GET " + path.toLatin1() + " HTTP/1.1\r\n\r\n";
    QVERIFY(stuck.send(get));
    QVERIFY(slow.send(get));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(TestSupport::waitUntil(
        [&] {
            readSome();
            // Polls the slow reader while waiting for the first disconnect, so it keeps draining.
            return disconnected.count() >= 1;
        },
        10000));
    // The one that read nothing went after the stall time, not before
    // (less the 5 % a coarse timer may fire early).
    QVERIFY2(clock.elapsed() >= stall * 95 / 100, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(TestSupport::waitUntil([&] {
        readSome();
        return !stuck.readAvailable();
    }));
    // Only one disconnect so far: the stuck client.
    QCOMPARE(disconnected.count(), 1);
    // The slow reader is still served, well past the stall time.
    const qint64 until = clock.elapsed() + 3 * stall;
    TestSupport::waitUntil(
        [&] {
            readSome();
            return clock.elapsed() > until;
        },
        10000);
    QCOMPARE(disconnected.count(), 1);
    QVERIFY(slow.readAvailable());
    // The slow reader did receive data.
    QVERIFY(slowRead > 0);
}

void tst_QtHttpServer::oneAddressHoldsHalfThePort()
{
    TestSupport::LogCapture log;
    m_server->setMaxConnections(4);
    // With a maximum of 4, one address may hold 2.
    QCOMPARE(m_server->maxConnectionsPerAddress(), 2);
    QVERIFY(startServer());
    std::vector<std::unique_ptr<RawTestClient>> held;
    // Two connections from the address the third below uses, filling its share.
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<RawTestClient>());
        QVERIFY(held.back()->connectTo(m_port));
        QTRY_COMPARE(m_server->clientCount(), i + 1);
    }
    // A third connection from the same host is closed at once, unserved.
    RawTestClient third;
    QVERIFY(third.connectTo(m_port));
    third.send("GET /third HTTP/1.1\r\n\r\n");
    // Closed with nothing sent, so /third never reaches the handler.
    QVERIFY(third.waitForClosed());
    QVERIFY(third.received().isEmpty());
    QCOMPARE(m_server->clientCount(), 2);
    QVERIFY(log.contains(QStringLiteral("Too many connections from 127.0.0.1 (2), refused")));

    // Another host still gets in and is served.
    RawTestClient other;
    // A second loopback address, counted apart.
    other.setSourceAddress("127.0.0.2");
    QVERIFY(other.connectTo(m_port));
    QVERIFY(other.send("GET /other HTTP/1.1\r\n\r\n"));
    QVERIFY(TestSupport::waitUntil([&] {
        other.readAvailable();
        return HttpTestClient::responseLength(other.received()) > 0;
    }));
    QVERIFY(other.received().startsWith("HTTP/1.1 200 OK.\r\n"));

    // Once one of its connections closes, the first host may open another.
    held.front()->close();
    // Down to two: the other host's connection and the remaining held one.
    QTRY_COMPARE(m_server->clientCount(), 2);
    RawTestClient again;
    QVERIFY(again.connectTo(m_port));
    QVERIFY(again.send("GET /again HTTP/1.1\r\n\r\n"));
    QVERIFY(TestSupport::waitUntil([&] {
        again.readAvailable();
        return HttpTestClient::responseLength(again.received()) > 0;
    }));
    // Dispatched were /other and then /again, never /third.
    QCOMPARE(m_seen.size(), 2);
    QCOMPARE(m_seen.at(1).path, QStringLiteral("/again"));
}

// A core application without GUI, whose event loop drives both server and clients.
QTEST_GUILESS_MAIN(tst_QtHttpServer)
#include "tst_qthttpserver.moc"
