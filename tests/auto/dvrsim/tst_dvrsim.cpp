/*
 * Tests for the DVR simulator: its HTTP server for snapshots, the alarm page and /__sim control
 * paths, and the pieces behind it (request parser, strict number parsing, command line and RTSP
 * path list). Most tests start a SimServer on a port the system picks, with small pictures. They
 * talk to it through get(), which uses QNetworkAccessManager, or through RawClient when they need
 * pipelining, half-sent requests or to watch the server close a socket. Alarm pages are read with
 * scrape(), which follows a consumer's reading rules, and are checked against the /__sim/io JSON.
 * The last test runs the simulator as its own process and probes its RTSP stream with an external
 * tool. main sets up an offscreen platform before QGuiApplication, so pictures render without a
 * display.
 */
#include "AlarmBoard.h"
#include "DvrSimProcess.h"
#include "DvrSimulator.h"
#include "OffscreenPlatform.h"
#include "SimCommandLine.h"
#include "SimRtspPaths.h"
#include "SimNumber.h"
#include "SimRequestParser.h"
#include "SimServer.h"

#include "TestSupport.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>

#include <memory>

using TestSupport::waitUntil;

namespace {

// Small pictures keep the tests quick, also under the sanitizers.
SimConfig smallConfig()
{
    SimConfig c;
    // Port 0 lets the system choose a free port, which tests read back through server.port().
    c.port = 0;
    c.size = QSize(160, 90);
    return c;
}

struct Reply
{
    int status = 0; // 0: no answer
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;
    // The header name is matched without regard to case; the first match wins, and the result is
    // empty when the header is absent.
    QByteArray header(const QByteArray &name) const
    {
        for (const auto &h : headers)
            if (h.first.toLower() == name.toLower())
                return h.second;
        return QByteArray();
    }
};

// One GET through Qt's HTTP client: a client other than the service's own.
Reply get(quint16 port, const QByteArray &target, const QByteArray &authorization = QByteArray(),
          int timeoutMs = 10000)
{
    QNetworkAccessManager nam;
    // No proxy, so proxy settings from the environment can't redirect the loopback request.
    nam.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QString::fromLatin1(target)),
                                 QUrl::TolerantMode));
    if (!authorization.isEmpty())
        request.setRawHeader("Authorization", authorization);
    QNetworkReply *reply = nam.get(request);
    Reply r;
    // On timeout the reply is aborted and deleted, and the returned Reply keeps status 0.
    if (!waitUntil([reply] { return reply->isFinished(); }, timeoutMs)) {
        reply->abort();
        delete reply;
        return r;
    }
    // Status, error, body and headers are all copied out before the reply is deleted.
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    r.error = reply->error();
    r.body = reply->readAll();
    r.headers = reply->rawHeaderPairs();
    delete reply;
    return r;
}

QByteArray basic(const QByteArray &userColonPassword)
{
    // The Basic scheme value: "Basic " followed by base64 of user:password.
    return "Basic " + userColonPassword.toBase64();
}

QJsonObject getJson(quint16 port, const QByteArray &target)
{
    const Reply r = get(port, target);
    // An empty object when the body is not a JSON object, so a lookup in it yields an undefined
    // value.
    return QJsonDocument::fromJson(r.body).object();
}

// A raw connection, for what Qt's client hides: pipelining, hanging,
// truncated bodies, oversized heads.
struct RawClient
{
    QTcpSocket socket;
    QByteArray buffer;

    bool connectTo(quint16 port)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        // Waits up to 5 s for the socket to reach ConnectedState.
        return waitUntil([this] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000);
    }

    void pump()
    {
        // buffer keeps unread bytes across calls, so pipelined answers can be taken one at a time.
        buffer += socket.readAll();
    }

    // Reads one response with a Content-Length body; false on timeout.
    bool readResponse(int *status, QByteArray *body, QByteArray *head = nullptr, int timeoutMs = 5000)
    {
        int headEnd = -1;
        qint64 length = -1;
        const bool ok = waitUntil([&] {
            pump();
            headEnd = buffer.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return false;
            const QByteArray h = buffer.left(headEnd);
            const int at = h.toLower().indexOf("content-length: ");
            // The length comes from "content-length: " (16 characters) in the lowercased head,
            // read up to the next CRLF. A head without it counts as an empty body. For example,
            // "Content-Length: 1234" gives 1234.
            length = at < 0 ? 0 : h.mid(at + 16, h.indexOf("\r\n", at) - at - 16).toLongLong();
            // The response is complete once the buffer holds the head, the 4 bytes of the blank
            // line and the whole body.
            return buffer.size() >= headEnd + 4 + length;
        }, timeoutMs);
        if (!ok)
            return false;
        // The status is the three characters after "HTTP/1.1 " (offset 9). The consumed response
        // is then cut from the buffer so the next call starts at the following one.
        const QByteArray h = buffer.left(headEnd);
        *status = h.mid(9, 3).toInt();
        *body = buffer.mid(headEnd + 4, int(length));
        if (head)
            *head = h;
        buffer.remove(0, headEnd + 4 + int(length));
        return true;
    }

    bool waitClosed(int timeoutMs = 5000)
    {
        // Keeps pumping while waiting, so bytes that arrive before the close are still collected
        // in buffer.
        return waitUntil([this] {
            pump();
            return socket.state() == QAbstractSocket::UnconnectedState;
        }, timeoutMs);
    }
};

// The service's way of reading an alarm page, written out from its rules:
// comments removed, lower-cased, blink texts in page order, selects gpiN and
// gpoN whose first option decides the value.
struct Scraped
{
    // inputs come from blink texts, states from gpiN selects and outputs from gpoN selects, each
    // keyed by pin number from 1.
    QMap<int, int> inputs;
    QMap<int, int> states;
    QMap<int, int> outputs;
};

Scraped scrape(const QByteArray &page)
{
    // Any text after a NUL byte is ignored.
    const int nul = page.indexOf('\0');
    QString text = QString::fromUtf8(nul < 0 ? page : page.left(nul));
    // A lazy match with DotMatchesEverything removes each comment on its own, even across lines,
    // without swallowing the text between two comments.
    text.remove(QRegularExpression(QStringLiteral("<!--.*?-->"), QRegularExpression::DotMatchesEverythingOption));
    text = text.toLower();

    Scraped s;
    int k = 0;
    // Blink texts are numbered 1, 2, ... in page order. Only the exact text "on" counts as 1.
    auto blinks = QRegularExpression(QStringLiteral("<blink>(.*?)</blink>")).globalMatch(text);
    while (blinks.hasNext())
        s.inputs.insert(++k, blinks.next().captured(1) == QLatin1String("on") ? 1 : 0);

    // Matches only the first option tag of a select. "selected" may come before or after value,
    // and the quotes around the value are optional.
    const QRegularExpression option(QStringLiteral("<option\\s+?(selected)?\\s*?value=\"?(.+?)\"?\\s*?(selected)?\\s*?>"));
    auto selects = QRegularExpression(QStringLiteral("<select.+?name=\"?(.+?)\"?>(.+?)</select>"),
                                      QRegularExpression::DotMatchesEverythingOption)
                       .globalMatch(text);
    while (selects.hasNext()) {
        const auto m = selects.next();
        const QString name = m.captured(1);
        // mid(3) drops the gpo or gpi prefix, so gpo10 gives pin 10.
        const int number = name.mid(3).toInt();
        const auto o = option.match(m.captured(2));
        // A select whose first option isn't marked selected counts as 1. Otherwise that option's
        // value is taken.
        int value = 1;
        if (o.hasMatch() && (!o.captured(1).isEmpty() || !o.captured(3).isEmpty()))
            value = o.captured(2).toInt();
        if (name.startsWith(QLatin1String("gpo")))
            s.outputs.insert(number, value);
        else if (name.startsWith(QLatin1String("gpi")))
            s.states.insert(number, value);
    }
    return s;
}

QMap<int, int> mapOf(const QString &bits)
{
    // "0110" becomes {1:0, 2:1, 3:1, 4:0}. Any character other than '1' counts as 0, and an empty
    // string gives an empty map.
    QMap<int, int> m;
    for (int i = 0; i < bits.size(); ++i)
        m.insert(i + 1, bits.at(i) == QLatin1Char('1') ? 1 : 0);
    return m;
}

} // namespace

class TstDvrSim : public QObject
{
    Q_OBJECT

private slots:
    void snapshots_data();
    void snapshots();
    void missingChannels_data();
    void missingChannels();
    void staticPictures();
    void basicAuth_data();
    void basicAuth();
    void statsAndReset();
    void failMode();
    void delayMode();
    void hangMode();
    void truncateMode();
    void keepAliveAndPipelining();
    void connectionClose();
    void oversizedHead();
    void onlyGet();
    void idleConnectionsClose();
    void connectionLimit();
    void alarmOutputsFollowUpdates();
    void alarmPageScrapes_data();
    void alarmPageScrapes();
    void controlPathsAreStrict_data();
    void controlPathsAreStrict();
    void blinkingInput();
    void parser_data();
    void parser();
    void strictNumbers_data();
    void strictNumbers();
    void commandLine_data();
    void commandLine();
    void rtspPaths_data();
    void rtspPaths();
    void rtspPathsAreDistinct();
    void rtspLoop_data();
    void rtspLoop();
};

// Form A numbers channels from 0, so snapshot15 is channel 16. Form B numbers them from 1 through
// camera=.
void TstDvrSim::snapshots_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("channel");
    QTest::newRow("form A, channel 1") << QByteArray("/snapshot0.jpg") << 1;
    QTest::newRow("form A, last channel") << QByteArray("/snapshot15.jpg") << 16;
    QTest::newRow("form B") << QByteArray("/axis-cgi/jpg/image.cgi?camera=1") << 1;
    QTest::newRow("form B, profile") << QByteArray("/axis-cgi/jpg/image.cgi?camera=16&streamprofile=Quality") << 16;
    QTest::newRow("form B, Mobile") << QByteArray("/axis-cgi/jpg/image.cgi?camera=3&streamprofile=Mobile") << 3;
}

void TstDvrSim::snapshots()
{
    QFETCH(QByteArray, target);
    QFETCH(int, channel);
    SimConfig config = smallConfig();
    config.size = QSize(200, 120);
    SimServer server(config);
    QVERIFY(server.listen());

    // Two requests to the same target, each of which must be a complete JPEG of the configured
    // 200x120 size.
    const Reply first = get(server.port(), target);
    const Reply second = get(server.port(), target);
    for (const Reply &r : {first, second}) {
        QCOMPARE(r.status, 200);
        QCOMPARE(r.header("Content-Type"), QByteArray("image/jpeg"));
        QCOMPARE(r.header("Content-Length").toInt(), r.body.size());
        QImage image;
        QVERIFY(image.loadFromData(r.body, "JPEG"));
        QCOMPARE(image.size(), QSize(200, 120));
    }
    // A live picture moves: the next one differs.
    QVERIFY(first.body != second.body);
    // The frame counter belongs to the channel asked for.
    QCOMPARE(server.simulator()->frameCount(channel), quint64(2));
    // channel == 1 ? 2 : 1 picks another channel, which must not have been rendered.
    QCOMPARE(server.simulator()->frameCount(channel == 1 ? 2 : 1), quint64(0));
}

void TstDvrSim::missingChannels_data()
{
    // 404 for channels that don't exist or names that don't match form A exactly. 400 for form B
    // with a missing or malformed camera or an unknown profile.
    QTest::addColumn<int>("channels");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");
    QTest::newRow("form A past the last") << 16 << QByteArray("/snapshot16.jpg") << 404;
    QTest::newRow("form A, 4 channels") << 4 << QByteArray("/snapshot4.jpg") << 404;
    QTest::newRow("form A, leading zero") << 16 << QByteArray("/snapshot01.jpg") << 404;
    QTest::newRow("form A, sign") << 16 << QByteArray("/snapshot-1.jpg") << 404;
    QTest::newRow("form A, no number") << 16 << QByteArray("/snapshot.jpg") << 404;
    QTest::newRow("form A, other suffix") << 16 << QByteArray("/snapshot0.png") << 404;
    QTest::newRow("form B, camera 0") << 16 << QByteArray("/axis-cgi/jpg/image.cgi?camera=0") << 404;
    QTest::newRow("form B past the last") << 4 << QByteArray("/axis-cgi/jpg/image.cgi?camera=5") << 404;
    QTest::newRow("form B, no camera") << 16 << QByteArray("/axis-cgi/jpg/image.cgi") << 400;
    QTest::newRow("form B, not a number") << 16 << QByteArray("/axis-cgi/jpg/image.cgi?camera=1x") << 400;
    QTest::newRow("form B, unknown profile")
        << 16 << QByteArray("/axis-cgi/jpg/image.cgi?camera=1&streamprofile=Best") << 400;
    QTest::newRow("unknown path") << 16 << QByteArray("/index.html") << 404;
}

void TstDvrSim::missingChannels()
{
    QFETCH(int, channels);
    QFETCH(QByteArray, target);
    QFETCH(int, status);
    SimConfig config = smallConfig();
    config.channels = channels;
    SimServer server(config);
    QVERIFY(server.listen());
    // The server uses the row's channel count, so snapshot(channels - 1) is always the last valid
    // form A name.
    QCOMPARE(get(server.port(), target).status, status);
    // The last channel that exists still answers.
    QCOMPARE(get(server.port(), "/snapshot" + QByteArray::number(channels - 1) + ".jpg").status, 200);
}

void TstDvrSim::staticPictures()
{
    SimConfig config = smallConfig();
    // staticImages gives each channel one fixed picture instead of rendering new frames.
    config.staticImages = true;
    SimServer server(config);
    QVERIFY(server.listen());
    // snapshot2.jpg and camera=3 both name channel 3, while snapshot0.jpg is channel 1.
    const Reply a = get(server.port(), "/snapshot2.jpg");
    const Reply b = get(server.port(), "/axis-cgi/jpg/image.cgi?camera=3");
    const Reply other = get(server.port(), "/snapshot0.jpg");
    QCOMPARE(a.status, 200);
    QImage image;
    QVERIFY(image.loadFromData(a.body, "JPEG"));
    QCOMPARE(image.size(), config.size);
    QCOMPARE(b.body, a.body);        // the same channel, the same bytes
    QVERIFY(other.body != a.body);   // each channel has its own picture
    QCOMPARE(server.simulator()->frameCount(3), quint64(0)); // nothing re-rendered
}

void TstDvrSim::basicAuth_data()
{
    // Only user admin with password s3cret under the Basic scheme gets through, with the scheme
    // name matched in either case. Every other value gets 401.
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<int>("status");
    QTest::newRow("none") << QByteArray() << 401;
    QTest::newRow("wrong password") << basic("admin:wrong") << 401;
    QTest::newRow("wrong user") << basic("root:s3cret") << 401;
    QTest::newRow("password only") << basic(":s3cret") << 401;
    QTest::newRow("not base64") << QByteArray("Basic !!!!") << 401;
    QTest::newRow("other scheme") << QByteArray("Bearer ") + QByteArray("admin:s3cret").toBase64() << 401;
    QTest::newRow("right") << basic("admin:s3cret") << 200;
    QTest::newRow("right, scheme in lower case") << QByteArray("basic ") + QByteArray("admin:s3cret").toBase64()
                                                 << 200;
}

void TstDvrSim::basicAuth()
{
    QFETCH(QByteArray, authorization);
    QFETCH(int, status);
    SimConfig config = smallConfig();
    config.user = QStringLiteral("admin");
    config.password = QStringLiteral("s3cret");
    SimServer server(config);
    QVERIFY(server.listen());
    // Both the snapshot and the alarm page are protected, and every 401 must carry the Basic
    // challenge for the simulator's realm.
    for (const QByteArray &target : {QByteArray("/snapshot0.jpg"), QByteArray("/alarm.htm")}) {
        const Reply r = get(server.port(), target, authorization);
        QCOMPARE(r.status, status);
        if (status == 401)
            QCOMPARE(r.header("WWW-Authenticate"), QByteArray("Basic realm=\"korva-dvr-sim\""));
    }
    // The control paths never ask for credentials.
    QCOMPARE(get(server.port(), "/__sim/stats").status, 200);
}

void TstDvrSim::statsAndReset()
{
    SimServer server(smallConfig());
    QVERIFY(server.listen());
    const quint16 port = server.port();
    get(port, "/snapshot0.jpg");
    get(port, "/snapshot0.jpg");
    get(port, "/axis-cgi/jpg/image.cgi?camera=2&streamprofile=Balanced");
    get(port, "/alarm.htm?gpo1=1&rdm=77");
    get(port, "/snapshot99.jpg");
    get(port, "/__sim/io");

    // Six requests were made, but /__sim/io is a control path and isn't counted, so total is 5.
    // The 404 for snapshot99 still counts, and each target is keyed with its full query.
    QJsonObject stats = getJson(port, "/__sim/stats");
    QCOMPARE(stats.value(QStringLiteral("total")).toInt(), 5);
    QCOMPARE(stats.value(QStringLiteral("/snapshot0.jpg")).toInt(), 2);
    QCOMPARE(stats.value(QStringLiteral("/axis-cgi/jpg/image.cgi?camera=2&streamprofile=Balanced")).toInt(), 1);
    QCOMPARE(stats.value(QStringLiteral("/alarm.htm?gpo1=1&rdm=77")).toInt(), 1);
    QCOMPARE(stats.value(QStringLiteral("/snapshot99.jpg")).toInt(), 1);
    QCOMPARE(stats.size(), 5); // total and four targets: no control path
    // The simulator's own stats object must agree with the JSON.
    QCOMPARE(server.simulator()->stats().countOf("/snapshot0.jpg"), 2);

    // reset answers with the counts as they are after clearing, so total is already 0.
    const QJsonObject afterReset = getJson(port, "/__sim/reset");
    QCOMPARE(afterReset.value(QStringLiteral("total")).toInt(), 0);
    get(port, "/snapshot0.jpg");
    stats = getJson(port, "/__sim/stats");
    QCOMPARE(stats.value(QStringLiteral("total")).toInt(), 1);
    QCOMPARE(stats.value(QStringLiteral("/snapshot0.jpg")).toInt(), 1);
    // Only total and the one target remain.
    QCOMPARE(stats.size(), 2);
}

void TstDvrSim::failMode()
{
    SimConfig config = smallConfig();
    config.fail = true;
    SimServer server(config);
    QVERIFY(server.listen());
    const quint16 port = server.port();
    // fail makes both snapshots and the alarm page answer 500.
    QCOMPARE(get(port, "/snapshot0.jpg").status, 500);
    QCOMPARE(get(port, "/alarm.htm").status, 500);

    // The mode path answers with the resulting mode as JSON.
    const QJsonObject mode = getJson(port, "/__sim/mode?fail=0");
    QCOMPARE(mode.value(QStringLiteral("fail")).toInt(), 0);
    QCOMPARE(get(port, "/snapshot0.jpg").status, 200);
    QCOMPARE(get(port, "/alarm.htm").status, 200);

    QCOMPARE(get(port, "/__sim/mode?fail=1").status, 200);
    // Counted requests: two 500s, two 200s, then this 500, making 5. The two mode requests are
    // control paths and don't count.
    QCOMPARE(get(port, "/axis-cgi/jpg/image.cgi?camera=1").status, 500);
    // Failed requests count like any other.
    QCOMPARE(server.simulator()->stats().total(), 5);
}

void TstDvrSim::delayMode()
{
    SimServer server(smallConfig());
    QVERIFY(server.listen());
    const quint16 port = server.port();
    // The delay is given in milliseconds and echoed back.
    QCOMPARE(getJson(port, "/__sim/mode?delay=400").value(QStringLiteral("delay")).toInt(), 400);

    QElapsedTimer clock;
    clock.start();
    const Reply slow = get(port, "/snapshot0.jpg");
    QCOMPARE(slow.status, 200);
    // The delayed snapshot must take at least 400 ms and still be a whole JPEG.
    QVERIFY2(clock.elapsed() >= 400, qPrintable(QString::number(clock.elapsed())));
    QImage image;
    QVERIFY(image.loadFromData(slow.body, "JPEG"));

    // Control paths are never delayed: switching back answers at once.
    clock.restart();
    QCOMPARE(getJson(port, "/__sim/mode?delay=0").value(QStringLiteral("delay")).toInt(), 0);
    QVERIFY(clock.elapsed() < 400);
}

void TstDvrSim::hangMode()
{
    SimServer server(smallConfig());
    QVERIFY(server.listen());
    const quint16 port = server.port();
    // With hang on, a snapshot request is read but never answered.
    QCOMPARE(get(port, "/__sim/mode?hang=1").status, 200);

    RawClient client;
    QVERIFY(client.connectTo(port));
    client.socket.write("GET /snapshot0.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // hungCount rising to 1 shows the request was received and is being held.
    QVERIFY(waitUntil([&] { return server.hungCount() == 1; }, 5000));
    QCOMPARE(server.simulator()->stats().countOf("/snapshot0.jpg"), 1); // it was read
    // Nothing comes back, and the connection stays open.
    QVERIFY(!waitUntil([&] { client.pump(); return !client.buffer.isEmpty(); }, 700));
    QCOMPARE(client.socket.state(), QAbstractSocket::ConnectedState);

    // The control path still answers, and switching hang off releases the
    // held request.
    QCOMPARE(getJson(port, "/__sim/mode?hang=0").value(QStringLiteral("hang")).toInt(), 0);
    // readResponse gives the released answer up to 5 s to arrive.
    int status = 0;
    QByteArray body;
    QVERIFY(client.readResponse(&status, &body));
    QCOMPARE(status, 200);
    QImage image;
    QVERIFY(image.loadFromData(body, "JPEG"));
    QCOMPARE(server.hungCount(), 0);
}

void TstDvrSim::truncateMode()
{
    SimConfig config = smallConfig();
    config.truncate = true;
    SimServer server(config);
    QVERIFY(server.listen());
    RawClient client;
    QVERIFY(client.connectTo(server.port()));
    // A raw client lets the test see the short body directly. The server then closes the
    // connection.
    client.socket.write("GET /alarm.htm HTTP/1.1\r\n\r\n");
    QVERIFY(client.waitClosed());
    const int headEnd = client.buffer.indexOf("\r\n\r\n");
    QVERIFY(headEnd > 0);
    const QByteArray head = client.buffer.left(headEnd).toLower();
    const int at = head.indexOf("content-length: ");
    QVERIFY(at > 0);
    // announced is the Content-Length value; 16 is the length of "content-length: ".
    const int announced = head.mid(at + 16, head.indexOf("\r\n", at) - at - 16).toInt();
    const int got = client.buffer.size() - headEnd - 4;
    QVERIFY(announced > 0);
    // Half the announced body is sent, rounded down by integer division, so 5001 announced would
    // give 2500.
    QCOMPARE(got, announced / 2);
    // Qt's client sees the short body as an error.
    const Reply cut = get(server.port(), "/snapshot0.jpg");
    QCOMPARE(cut.status, 200);
    QVERIFY(cut.error != QNetworkReply::NoError);
    QCOMPARE(getJson(server.port(), "/__sim/mode?truncate=0").value(QStringLiteral("truncate")).toInt(), 0);
    // With truncate off, the alarm page arrives at its full announced length.
    QCOMPARE(get(server.port(), "/alarm.htm").body.size(), announced);
}

void TstDvrSim::keepAliveAndPipelining()
{
    SimServer server(smallConfig());
    QVERIFY(server.listen());
    RawClient client;
    QVERIFY(client.connectTo(server.port()));
    // Two requests in one write; the answers come in order on one connection.
    client.socket.write("GET /alarm.htm HTTP/1.1\r\nHost: x\r\n\r\nGET /snapshot1.jpg HTTP/1.1\r\nHost: x\r\n\r\n");
    int status = 0;
    QByteArray body;
    QByteArray head;
    // The first answer is the alarm page and the second the snapshot, in request order, and both
    // keep the connection alive.
    QVERIFY(client.readResponse(&status, &body, &head));
    QCOMPARE(status, 200);
    QVERIFY(body.contains("<FORM"));
    QVERIFY(head.contains("Connection: keep-alive"));
    QVERIFY(client.readResponse(&status, &body, &head));
    QCOMPARE(status, 200);
    QVERIFY(head.contains("Content-Type: image/jpeg"));
    // Still open for a third.
    client.socket.write("GET /snapshot99.jpg HTTP/1.1\r\n\r\n");
    QVERIFY(client.readResponse(&status, &body));
    QCOMPARE(status, 404);
    // All three answers came over one connection.
    QCOMPARE(server.connectionCount(), 1);
}

void TstDvrSim::connectionClose()
{
    SimServer server(smallConfig());
    QVERIFY(server.listen());
    // An explicit Connection: close on HTTP/1.1 and a plain HTTP/1.0 request both get a close
    // header back, after which the server closes the socket.
    for (const QByteArray &request : {QByteArray("GET /alarm.htm HTTP/1.1\r\nConnection: close\r\n\r\n"),
                                     QByteArray("GET /alarm.htm HTTP/1.0\r\n\r\n")}) {
        RawClient client;
        QVERIFY(client.connectTo(server.port()));
        client.socket.write(request);
        int status = 0;
        QByteArray body;
        QByteArray head;
        QVERIFY(client.readResponse(&status, &body, &head));
        QCOMPARE(status, 200);
        QVERIFY(head.contains("Connection: close"));
        QVERIFY(client.waitClosed());
    }
}

void TstDvrSim::oversizedHead()
{
    SimServer server(smallConfig());
    QVERIFY(server.listen());
    RawClient client;
    QVERIFY(client.connectTo(server.port()));
    // The request line plus kMaxHead filler bytes push the head past the limit without ever ending
    // it.
    client.socket.write("GET /alarm.htm HTTP/1.1\r\nX-Filler: " + QByteArray(SimRequestParser::kMaxHead, 'a'));
    int status = 0;
    QByteArray body;
    QVERIFY(client.readResponse(&status, &body));
    QCOMPARE(status, 400);
    QVERIFY(client.waitClosed());
    // A refused head isn't counted as a request.
    QCOMPARE(server.simulator()->stats().total(), 0);
}

void TstDvrSim::onlyGet()
{
    SimServer server(smallConfig());
    QVERIFY(server.listen());
    RawClient client;
    QVERIFY(client.connectTo(server.port()));
    client.socket.write("DELETE /alarm.htm HTTP/1.1\r\n\r\n");
    int status = 0;
    QByteArray body;
    QByteArray head;
    QVERIFY(client.readResponse(&status, &body, &head));
    // The server answers 405 with an Allow header naming GET, then closes the connection.
    QCOMPARE(status, 405);
    QVERIFY(head.contains("Allow: GET"));
    QVERIFY(client.waitClosed());
}

void TstDvrSim::idleConnectionsClose()
{
    SimConfig config = smallConfig();
    // With a 300 ms idle timeout, both a connection that sends nothing and one that sends only a
    // request line must be closed by the server.
    config.idleTimeoutMs = 300;
    SimServer server(config);
    QVERIFY(server.listen());
    RawClient silent;
    RawClient partial;
    QVERIFY(silent.connectTo(server.port()));
    QVERIFY(partial.connectTo(server.port()));
    partial.socket.write("GET /alarm.htm HTTP/1.1\r\n"); // never finished
    QVERIFY(silent.waitClosed());
    QVERIFY(partial.waitClosed());
    QVERIFY(waitUntil([&] { return server.connectionCount() == 0; }, 5000));
}

void TstDvrSim::connectionLimit()
{
    SimConfig config = smallConfig();
    config.maxConnections = 3;
    SimServer server(config);
    QVERIFY(server.listen());
    // unique_ptr because RawClient holds a QTcpSocket, a QObject that can be neither copied nor
    // moved into the vector.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<RawClient>());
        QVERIFY(clients.back()->connectTo(server.port()));
    }
    QVERIFY(waitUntil([&] { return server.connectionCount() == 3; }, 5000));
    RawClient extra;
    extra.socket.connectToHost(QHostAddress::LocalHost, server.port());
    // A fourth connection, past maxConnections of 3, is closed by the server, and the count stays
    // at 3.
    QVERIFY(extra.waitClosed());
    QCOMPARE(server.connectionCount(), 3);
    // Once one goes, a new one is taken again.
    clients.front()->socket.disconnectFromHost();
    QVERIFY(waitUntil([&] { return server.connectionCount() == 2; }, 5000));
    RawClient next;
    QVERIFY(next.connectTo(server.port()));
    // Once a slot is free, a new connection is served normally.
    next.socket.write("GET /__sim/io HTTP/1.1\r\n\r\n");
    int status = 0;
    QByteArray body;
    QVERIFY(next.readResponse(&status, &body));
    QCOMPARE(status, 200);
}

void TstDvrSim::alarmOutputsFollowUpdates()
{
    SimServer server(smallConfig());
    QVERIFY(server.listen());
    const quint16 port = server.port();

    // The service's update: gpi items are ignored, gpo items set the outputs.
    Reply r = get(port, "/alarm.htm?gpi1=1&gpi2=1&gpo1=0&gpo2=1&gpo3=1&rdm=1234");
    QCOMPARE(r.status, 200);
    QCOMPARE(r.header("Content-Type"), QByteArray("text/html; charset=utf-8"));
    Scraped s = scrape(r.body);
    // gpo1=0, gpo2=1 and gpo3=1 give outputs 0110. Inputs stay 0000 even though the update carried
    // gpi1=1 and gpi2=1.
    QCOMPARE(s.outputs, mapOf(QStringLiteral("0110")));
    QCOMPARE(s.inputs, mapOf(QStringLiteral("0000")));

    // A following plain read shows the same.
    s = scrape(get(port, "/alarm.htm").body);
    QCOMPARE(s.outputs, mapOf(QStringLiteral("0110")));
    QCOMPARE(s.inputs, mapOf(QStringLiteral("0000")));

    // Out of range, unknown and malformed items change nothing.
    s = scrape(get(port, "/alarm.htm?gpo0=1&gpo5=1&gpo1=2&gpo4=01&gpo4=&gpo=1&gpox=1&gpo2%3D0&rdm=1").body);
    QCOMPARE(s.outputs, mapOf(QStringLiteral("0110")));

    // gpo2 off and gpo4 on turn 0110 into 0011, and /__sim/io reports the same string.
    s = scrape(get(port, "/alarm.htm?gpo2=0&gpo4=1&rdm=9999").body);
    QCOMPARE(s.outputs, mapOf(QStringLiteral("0011")));
    QCOMPARE(getJson(port, "/__sim/io").value(QStringLiteral("outputs")).toString(), QStringLiteral("0011"));
}

void TstDvrSim::alarmPageScrapes_data()
{
    // inputStates and gpiStates are patterns counted from pin 1. Pins past a short pattern keep
    // their defaults, which these rows show as input 0 and gpi 1: "11" for four inputs gives 1100,
    // and gpi "0" gives 0111.
    QTest::addColumn<int>("inputs");
    QTest::addColumn<int>("outputs");
    QTest::addColumn<QString>("inputStates");
    QTest::addColumn<QString>("gpiStates");
    QTest::addColumn<QByteArrayList>("steps"); // control or update requests, in order
    QTest::addColumn<QString>("expectInputs");
    QTest::addColumn<QString>("expectStates");
    QTest::addColumn<QString>("expectOutputs");

    QTest::newRow("defaults") << 4 << 4 << QString() << QString() << QByteArrayList()
                              << "0000" << "1111" << "0000";
    QTest::newRow("initial inputs") << 4 << 4 << "1010" << QString() << QByteArrayList()
                                    << "1010" << "1111" << "0000";
    QTest::newRow("short pattern") << 4 << 4 << "11" << "0" << QByteArrayList()
                                   << "1100" << "0111" << "0000";
    QTest::newRow("gpi settings") << 4 << 2 << "0001" << "0110" << QByteArrayList()
                                  << "0001" << "0110" << "00";
    // Starting from 1010, input 2 is turned on and input 1 off, which gives 0110.
    QTest::newRow("input set at run time") << 4 << 4 << "1010" << QString()
                                           << QByteArrayList{"/__sim/input?n=2&v=1", "/__sim/input?n=1&v=0"}
                                           << "0110" << "1111" << "0000";
    QTest::newRow("output set at run time") << 3 << 3 << QString() << QString()
                                            << QByteArrayList{"/__sim/output?n=3&v=1"}
                                            << "000" << "111" << "001";
    // Two inputs and four outputs. The update's gpi1 is ignored, gpo1 and gpo4 make outputs 1001,
    // and setting input 1 turns inputs 01 into 11.
    QTest::newRow("update and input") << 2 << 4 << "01" << "10"
                                      << QByteArrayList{"/alarm.htm?gpi1=1&gpo1=1&gpo4=1&rdm=5",
                                                        "/__sim/input?n=1&v=1"}
                                      << "11" << "10" << "1001";
    // Ten pins, so two-digit names such as gpo10 must be read by pin number.
    QTest::newRow("ten pins") << 10 << 10 << "1000000001" << "0000000000"
                              << QByteArrayList{"/alarm.htm?gpo10=1&gpo2=1&rdm=0"}
                              << "1000000001" << "0000000000" << "0100000001";
}

void TstDvrSim::alarmPageScrapes()
{
    QFETCH(int, inputs);
    QFETCH(int, outputs);
    QFETCH(QString, inputStates);
    QFETCH(QString, gpiStates);
    QFETCH(QByteArrayList, steps);
    QFETCH(QString, expectInputs);
    QFETCH(QString, expectStates);
    QFETCH(QString, expectOutputs);

    SimConfig config = smallConfig();
    config.inputs = inputs;
    config.outputs = outputs;
    config.inputStates = inputStates;
    config.gpiStates = gpiStates;
    SimServer server(config);
    QVERIFY(server.listen());
    // Each step must succeed before the page is read.
    for (const QByteArray &step : steps)
        QCOMPARE(get(server.port(), step).status, 200);

    const QByteArray page = get(server.port(), "/alarm.htm").body;
    const Scraped s = scrape(page);
    QCOMPARE(s.inputs, mapOf(expectInputs));
    QCOMPARE(s.states, mapOf(expectStates));
    QCOMPARE(s.outputs, mapOf(expectOutputs));

    // The page carries the noise a real one has: a commented-out blink and
    // select (so a scraper that keeps comments miscounts), upper-case tags,
    // a form and a table.
    QVERIFY(page.toLower().count("<blink>") > inputs);
    QVERIFY(page.contains("<!--"));
    QVERIFY(page.contains("<BLINK>") || inputs == 0);
    QVERIFY(page.contains("<FORM") && page.contains("<TABLE"));

    // The JSON view must agree with what was scraped from the page.
    const QJsonObject io = getJson(server.port(), "/__sim/io");
    QCOMPARE(io.value(QStringLiteral("inputs")).toString(), expectInputs);
    QCOMPARE(io.value(QStringLiteral("gpi")).toString(), expectStates);
    QCOMPARE(io.value(QStringLiteral("outputs")).toString(), expectOutputs);
}

void TstDvrSim::controlPathsAreStrict_data()
{
    // 400 for a control request with any bad item, 404 for an unknown control path, and 200 for
    // valid requests, including a mode request with no items.
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");
    QTest::newRow("input 0") << QByteArray("/__sim/input?n=0&v=1") << 400;
    QTest::newRow("rtsp_stall -2") << QByteArray("/__sim/mode?rtsp_stall=-2") << 400;
    QTest::newRow("rtsp_stall in minutes") << QByteArray("/__sim/mode?rtsp_stall=1m") << 400;
    QTest::newRow("rtsp_refuse 2") << QByteArray("/__sim/mode?rtsp_refuse=2") << 400;
    QTest::newRow("input past the last") << QByteArray("/__sim/input?n=5&v=1") << 400;
    QTest::newRow("input value 2") << QByteArray("/__sim/input?n=1&v=2") << 400;
    QTest::newRow("input without value") << QByteArray("/__sim/input?n=1") << 400;
    QTest::newRow("input, unknown item") << QByteArray("/__sim/input?n=1&v=1&x=1") << 400;
    QTest::newRow("output past the last") << QByteArray("/__sim/output?n=5&v=1") << 400;
    QTest::newRow("negative delay") << QByteArray("/__sim/mode?delay=-1") << 400;
    QTest::newRow("delay not a number") << QByteArray("/__sim/mode?delay=1s") << 400;
    QTest::newRow("delay too long") << QByteArray("/__sim/mode?delay=600001") << 400;
    QTest::newRow("fail 2") << QByteArray("/__sim/mode?fail=2") << 400;
    QTest::newRow("bad item among good ones") << QByteArray("/__sim/mode?fail=1&hang=yes") << 400;
    QTest::newRow("unknown mode") << QByteArray("/__sim/mode?slow=1") << 400;
    QTest::newRow("unknown control path") << QByteArray("/__sim/quit") << 404;
    QTest::newRow("valid input") << QByteArray("/__sim/input?n=4&v=1") << 200;
    QTest::newRow("mode without items") << QByteArray("/__sim/mode") << 200;
}

void TstDvrSim::controlPathsAreStrict()
{
    QFETCH(QByteArray, target);
    QFETCH(int, status);
    SimServer server(smallConfig());
    QVERIFY(server.listen());
    // The board state is saved first, so the test can show that a refused request changed nothing.
    const QByteArray before = server.simulator()->board().toJson();
    QCOMPARE(get(server.port(), target).status, status);
    if (status != 200) {
        // Nothing was applied, not even the good items of a bad request.
        QCOMPARE(server.simulator()->board().toJson(), before);
        const SimFaults f = server.simulator()->faults();
        QVERIFY(!f.fail && !f.hang && !f.truncate && f.delayMs == 0);
        QCOMPARE(get(server.port(), "/snapshot0.jpg").status, 200);
    }
    // Control requests are not counted. Only the snapshot made after a refusal adds 1.
    QCOMPARE(server.simulator()->stats().total(), status == 200 ? 0 : 1);
}

void TstDvrSim::blinkingInput()
{
    SimConfig config = smallConfig();
    // Every 20 ms input 1 is expected to change, while the pattern 0001 sets the other three.
    config.blinkMs = 20;
    config.inputStates = QStringLiteral("0001");
    SimServer server(config);
    QVERIFY(server.listen());
    AlarmBoard &board = server.simulator()->board();
    // Waiting for on and then off shows that input 1 changes by itself, whatever state it started
    // in.
    QVERIFY(waitUntil([&] { return board.input(1); }, 5000));
    QVERIFY(waitUntil([&] { return !board.input(1); }, 5000));
    // Only input 1 blinks.
    QVERIFY(!board.input(2) && !board.input(3) && board.input(4));
}

void TstDvrSim::parser_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("result"); // 0 incomplete, 1 complete, 2 error
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<bool>("keepAlive");
    // consumed is the number of bytes the request used, so pipelined bytes after it are left for
    // the next parse.
    QTest::addColumn<int>("consumed");

    const QByteArray simple("GET /snapshot0.jpg HTTP/1.1\r\nHost: a\r\n\r\n");
    QTest::newRow("complete") << simple << 1 << 0 << QByteArray("/snapshot0.jpg") << true << simple.size();
    QTest::newRow("followed by more") << simple + "GET /x HTTP/1.1\r\n" << 1 << 0 << QByteArray("/snapshot0.jpg")
                                      << true << simple.size();
    QTest::newRow("head not ended") << QByteArray("GET / HTTP/1.1\r\nHost: a\r\n") << 0 << 0 << QByteArray()
                                    << true << 0;
    // Bare LF line ends are accepted. 29 is the whole input: 20 bytes for the request line, 8 for
    // the Host line and 1 for the blank line.
    QTest::newRow("bare LF") << QByteArray("GET /a?b=1 HTTP/1.1\nHost: a\n\n") << 1 << 0 << QByteArray("/a?b=1")
                             << true << 29;
    // A leading empty line is skipped but still counted in consumed, which is simple.size() + 2.
    QTest::newRow("leading empty line") << "\r\n" + simple << 1 << 0 << QByteArray("/snapshot0.jpg") << true
                                        << simple.size() + 2;
    // HTTP/1.0 closes unless it sends Connection: Keep-Alive. HTTP/1.1 keeps alive unless close is
    // one of the Connection tokens.
    QTest::newRow("HTTP/1.0") << QByteArray("GET / HTTP/1.0\r\n\r\n") << 1 << 0 << QByteArray("/") << false << 18;
    QTest::newRow("HTTP/1.0 keep-alive") << QByteArray("GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n") << 1
                                         << 0 << QByteArray("/") << true << 42;
    QTest::newRow("HTTP/1.1 close") << QByteArray("GET / HTTP/1.1\r\nConnection: TE, close\r\n\r\n") << 1 << 0
                                    << QByteArray("/") << false << 41;
    // 16400 bytes in one header value exceed the head limit, whether the head is finished or not.
    QTest::newRow("too long, unfinished") << QByteArray("GET / HTTP/1.1\r\nX: ") + QByteArray(16400, 'a') << 2
                                          << 400 << QByteArray() << false << 0;
    QTest::newRow("too long, finished") << QByteArray("GET / HTTP/1.1\r\nX: ") + QByteArray(16400, 'a') + "\r\n\r\n"
                                        << 2 << 400 << QByteArray() << false << 0;
    QTest::newRow("POST") << QByteArray("POST / HTTP/1.1\r\n\r\n") << 2 << 405 << QByteArray() << false << 0;
    // A GET with a body is refused, while Content-Length: 0 is accepted.
    QTest::newRow("body") << QByteArray("GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello") << 2 << 400
                          << QByteArray() << false << 0;
    QTest::newRow("empty body") << QByteArray("GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n") << 1 << 0
                                << QByteArray("/") << true << 37;
    QTest::newRow("chunked") << QByteArray("GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") << 2 << 400
                             << QByteArray() << false << 0;
    QTest::newRow("HTTP/2.0") << QByteArray("GET / HTTP/2.0\r\n\r\n") << 2 << 505 << QByteArray() << false << 0;
    QTest::newRow("no version") << QByteArray("GET /\r\n\r\n") << 2 << 400 << QByteArray() << false << 0;
    QTest::newRow("absolute target") << QByteArray("GET http://a/ HTTP/1.1\r\n\r\n") << 2 << 400 << QByteArray()
                                     << false << 0;
    QTest::newRow("two spaces") << QByteArray("GET  / HTTP/1.1\r\n\r\n") << 2 << 400 << QByteArray() << false << 0;
    QTest::newRow("header without colon") << QByteArray("GET / HTTP/1.1\r\nHost a\r\n\r\n") << 2 << 400
                                          << QByteArray() << false << 0;
    QTest::newRow("space in header name") << QByteArray("GET / HTTP/1.1\r\nHo st: a\r\n\r\n") << 2 << 400
                                          << QByteArray() << false << 0;
    QTest::newRow("folded header") << QByteArray("GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n") << 2 << 400
                                   << QByteArray() << false << 0;
    QTest::newRow("control char in value") << QByteArray("GET / HTTP/1.1\r\nA: b\x01\r\n\r\n") << 2 << 400
                                           << QByteArray() << false << 0;
    QByteArray many("GET / HTTP/1.1\r\n");
    // kMaxHeaders + 1 header lines, one past the limit.
    for (int i = 0; i <= SimRequestParser::kMaxHeaders; ++i)
        many += "A: b\r\n";
    QTest::newRow("too many headers") << many + "\r\n" << 2 << 400 << QByteArray() << false << 0;
}

void TstDvrSim::parser()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, result);
    QFETCH(int, status);
    QFETCH(QByteArray, target);
    QFETCH(bool, keepAlive);
    QFETCH(int, consumed);
    const SimRequestParser::Outcome out = SimRequestParser::parse(bytes);
    QCOMPARE(int(out.result), result);
    // The status is checked only for errors. Target, keepAlive and consumed are checked only for
    // complete requests.
    if (out.result == SimRequestParser::Result::Error)
        QCOMPARE(out.status, status);
    if (out.result == SimRequestParser::Result::Complete) {
        QCOMPARE(out.request.target, target);
        QCOMPARE(out.request.keepAlive, keepAlive);
        QCOMPARE(out.consumed, consumed);
        // path must be the target up to the first '?', or the whole target when there is none.
        const int q = target.indexOf('?');
        QCOMPARE(out.request.path, q < 0 ? target : target.left(q));
    }
}

void TstDvrSim::strictNumbers_data()
{
    // Every row uses the bounds 0 to 65535. Only plain decimal digits are accepted, with no sign,
    // space, leading zero or trailing text, though "0" on its own is allowed.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qint64>("value");
    QTest::newRow("zero") << QByteArray("0") << true << qint64(0);
    QTest::newRow("plain") << QByteArray("8000") << true << qint64(8000);
    QTest::newRow("upper bound") << QByteArray("65535") << true << qint64(65535);
    QTest::newRow("past the bound") << QByteArray("65536") << false << qint64(0);
    QTest::newRow("empty") << QByteArray() << false << qint64(0);
    QTest::newRow("sign") << QByteArray("+1") << false << qint64(0);
    QTest::newRow("minus") << QByteArray("-1") << false << qint64(0);
    QTest::newRow("leading zero") << QByteArray("08") << false << qint64(0);
    QTest::newRow("space") << QByteArray(" 8") << false << qint64(0);
    QTest::newRow("trailing text") << QByteArray("8x") << false << qint64(0);
    QTest::newRow("huge") << QByteArray("99999999999999999999999") << false << qint64(0);
}

void TstDvrSim::strictNumbers()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, ok);
    QFETCH(qint64, value);
    // The -1 sentinel shows that a failed parse leaves the output untouched.
    qint64 v = -1;
    QCOMPARE(SimNumber::parse(text, 0, 65535, &v), ok);
    if (ok)
        QCOMPARE(v, value);
    else
        QCOMPARE(v, qint64(-1)); // untouched
}

void TstDvrSim::commandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("result"); // SimCommandLine::Result
    QTest::addColumn<QString>("check"); // what an accepted line set, as key=value

    // check lists key=value pairs that are compared with the parsed config. Keys not listed are
    // not checked.
    const int ok = int(SimCommandLine::Result::Ok);
    const int error = int(SimCommandLine::Result::Error);
    QTest::newRow("defaults") << QStringList() << ok
                              << "port=8000 channels=16 size=640x360 quality=80 inputs=4 outputs=4 static=0";
    QTest::newRow("all") << QStringList{"--port", "0", "--channels", "4", "--size", "320x240", "--quality", "50",
                                        "--static", "--user", "u", "--password", "p", "--delay", "250", "--fail",
                                        "--hang", "--truncate", "--inputs", "8", "--outputs", "2",
                                        "--input-states", "1010", "--gpi-states", "01", "--blink-ms", "500",
                                        "--verbose", "--name", "Hall"}
                         << ok
                         << "port=0 channels=4 size=320x240 quality=50 inputs=8 outputs=2 static=1 user=u "
                            "password=p delay=250 fail=1 hang=1 truncate=1 inputStates=1010 gpiStates=01 "
                            "blink=500 verbose=1 name=Hall";
    QTest::newRow("help") << QStringList{"--help"} << int(SimCommandLine::Result::Help) << QString();
    QTest::newRow("port too big") << QStringList{"--port", "65536"} << error << QString();
    QTest::newRow("port negative") << QStringList{"--port", "-1"} << error << QString();
    QTest::newRow("port leading zero") << QStringList{"--port", "08000"} << error << QString();
    QTest::newRow("no channels") << QStringList{"--channels", "0"} << error << QString();
    QTest::newRow("size without height") << QStringList{"--size", "640x"} << error << QString();
    QTest::newRow("size too small") << QStringList{"--size", "8x8"} << error << QString();
    QTest::newRow("size with spaces") << QStringList{"--size", "640 x 360"} << error << QString();
    QTest::newRow("quality 101") << QStringList{"--quality", "101"} << error << QString();
    QTest::newRow("delay in seconds") << QStringList{"--delay", "1s"} << error << QString();
    QTest::newRow("pattern with 2") << QStringList{"--input-states", "1020"} << error << QString();
    QTest::newRow("pattern too long") << QStringList{"--input-states", "10101"} << error << QString();
    // A gpi pattern longer than the input count is refused, here three states for two inputs.
    QTest::newRow("pattern longer than inputs") << QStringList{"--inputs", "2", "--gpi-states", "111"} << error
                                                << QString();
    QTest::newRow("blink too fast") << QStringList{"--blink-ms", "5"} << error << QString();
    QTest::newRow("too many inputs") << QStringList{"--inputs", "65"} << error << QString();
    QTest::newRow("unknown option") << QStringList{"--colour", "red"} << error << QString();
    QTest::newRow("stray argument") << QStringList{"8000"} << error << QString();
    QTest::newRow("rtsp") << QStringList{"--rtsp-port", "0", "--fps", "25", "--bitrate", "2000"} << ok
                          << "rtspPort=0 fps=25 bitrate=2000";
    QTest::newRow("rtsp loop") << QStringList{"--rtsp-port", "0", "--rtsp-loop", "2"} << ok << "rtspLoop=2";
    QTest::newRow("no loop by default") << QStringList{"--rtsp-port", "0"} << ok << "rtspLoop=0";
    QTest::newRow("empty loop") << QStringList{"--rtsp-loop", "0"} << error << QString();
    QTest::newRow("loop too long") << QStringList{"--rtsp-loop", "61"} << error << QString();
    QTest::newRow("rtsp port too big") << QStringList{"--rtsp-port", "65536"} << error << QString();
    QTest::newRow("no frames") << QStringList{"--fps", "0"} << error << QString();
    QTest::newRow("bitrate too high") << QStringList{"--bitrate", "20001"} << error << QString();
}

void TstDvrSim::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(int, result);
    QFETCH(QString, check);
    SimCommandLine commandLine;
    SimConfig c;
    QString error;
    // A program name is prepended, because parse takes the whole argument list with it first.
    QCOMPARE(int(commandLine.parse(QStringList{QStringLiteral("korva-dvr-sim")} + args, &c, &error)), result);
    if (result == int(SimCommandLine::Result::Error))
        QVERIFY(!error.isEmpty());
    // Help and Error rows stop here. Only Ok rows check values and the help text.
    if (result != int(SimCommandLine::Result::Ok))
        return;
    // Booleans appear as 0 or 1 through QString::number, matching the check strings.
    const QMap<QString, QString> got{
        {"port", QString::number(c.port)},
        {"channels", QString::number(c.channels)},
        {"size", QStringLiteral("%1x%2").arg(c.size.width()).arg(c.size.height())},
        {"quality", QString::number(c.quality)},
        {"inputs", QString::number(c.inputs)},
        {"outputs", QString::number(c.outputs)},
        {"static", QString::number(c.staticImages)},
        {"user", c.user},
        {"password", c.password},
        {"delay", QString::number(c.delayMs)},
        {"fail", QString::number(c.fail)},
        {"hang", QString::number(c.hang)},
        {"truncate", QString::number(c.truncate)},
        {"inputStates", c.inputStates},
        {"gpiStates", c.gpiStates},
        {"blink", QString::number(c.blinkMs)},
        {"verbose", QString::number(c.verbose)},
        {"name", c.name},
        {"rtspPort", QString::number(c.rtspPort)},
        {"fps", QString::number(c.fps)},
        {"bitrate", QString::number(c.bitrateKbps)},
        {"rtspLoop", QString::number(c.rtspLoopS)},
    };
    for (const QString &pair : check.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString key = pair.section(QLatin1Char('='), 0, 0);
        QVERIFY2(got.contains(key), qPrintable(key));
        // section(1) takes everything after the first '=' as the expected value.
        QCOMPARE(got.value(key), pair.section(QLatin1Char('='), 1));
    }
    // Every option is documented.
    const QString help = commandLine.helpText();
    // Every option, control path and served path must appear in the help text.
    for (const char *option : {"--port", "--channels", "--size", "--quality", "--static", "--name", "--user",
                                  "--password", "--delay", "--fail", "--hang", "--truncate", "--inputs",
                                  "--outputs", "--input-states", "--gpi-states", "--blink-ms", "--verbose",
                                  "--rtsp-port", "--fps", "--bitrate", "--rtsp-loop",
                                  "/__sim/mode", "/__sim/stats", "/__sim/reset", "/__sim/input", "/__sim/output",
                                  "/__sim/io", "/snapshotN.jpg", "/axis-cgi/jpg/image.cgi", "/alarm.htm"})
        QVERIFY2(help.contains(QLatin1String(option)), option);
}

void TstDvrSim::rtspPaths_data()
{
    // Channel 0 means no path in the list built for 16 channels matches, as with channel 17.
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("channel");
    QTest::newRow("type 1") << QByteArray("/axis-media/media.amp?streamprofile=Balanced&camera=2") << 2;
    QTest::newRow("type 1, no profile") << QByteArray("/axis-media/media.amp?camera=4") << 4;
    QTest::newRow("type 2, channel 1") << QByteArray("/01") << 1;
    QTest::newRow("type 2, channel 12") << QByteArray("/111") << 12;
    QTest::newRow("type 4") << QByteArray("/chID=1&streamType=main&linkType=tcp") << 1;
    QTest::newRow("type 4, sub") << QByteArray("/chID=16&streamType=sub&linkType=tcp") << 16;
    QTest::newRow("type 5") << QByteArray("/cam/realmonitor?channel=3&subtype=0") << 3;
    QTest::newRow("type 6") << QByteArray("/stream1") << 1;
    QTest::newRow("type 6, profile") << QByteArray("/stream2") << 1;
    QTest::newRow("type 7") << QByteArray("/2/h264major") << 2;
    QTest::newRow("type 7, minor") << QByteArray("/10/h264minor") << 10;
    QTest::newRow("past the channels") << QByteArray("/cam/realmonitor?channel=17&subtype=0") << 0;
}

void TstDvrSim::rtspPaths()
{
    QFETCH(QByteArray, path);
    QFETCH(int, channel);
    int found = 0;
    // Scans every path for 16 channels. The last match wins, and found stays 0 when nothing
    // matches.
    for (const SimRtspPath &p : SimRtspPaths::all(16)) {
        if (p.path == path)
            found = p.channel;
    }
    QCOMPARE(found, channel);
}

void TstDvrSim::rtspPathsAreDistinct()
{
    // Asking for 10 channels past kMaxChannels shows the count is capped. Every channel lies in 1
    // to kMaxChannels, and there are 15 paths per channel plus 2 more, all distinct.
    const QList<SimRtspPath> paths = SimRtspPaths::all(SimRtspPaths::kMaxChannels + 10);
    QSet<QByteArray> seen;
    for (const SimRtspPath &p : paths) {
        QVERIFY2(!seen.contains(p.path), p.path.constData());
        seen.insert(p.path);
        QVERIFY(p.channel >= 1 && p.channel <= SimRtspPaths::kMaxChannels);
    }
    QCOMPARE(paths.size(), SimRtspPaths::kMaxChannels * 15 + 2);
}

void TstDvrSim::rtspLoop_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("loop");
    // 10 frames/s and a key frame every 2 s; a loop of 1 s starts with one.
    const QStringList common{"--channels", "1", "--size", "160x90", "--fps", "10", "--bitrate", "200"};
    QTest::newRow("loop of 1 s") << common + QStringList{"--rtsp-loop", "1"} << true;
    // Without a loop the frames are live and must not repeat.
    QTest::newRow("live pictures") << common << false;
}

// ffprobe plays the stream for 3.5 s: the frames come with rising times,
// and with a loop the same encoded frames (told by their sizes) come back
// every second, key frame first; live pictures never repeat so.
void TstDvrSim::rtspLoop()
{
    QFETCH(QStringList, args);
    QFETCH(bool, loop);
    DvrSimProcess sim;
    // DvrSimProcess runs the simulator as a separate process with these arguments, and its RTSP
    // port is read back through rtspPort().
    QVERIFY(sim.start(args));
    QProcess probe;
    // The probe reads 3.5 s of channel 1 over TCP and prints each packet's time, size and flags as
    // JSON.
    probe.start(QStringLiteral("ffprobe"),
                {"-v", "error", "-rtsp_transport", "tcp", "-read_intervals", "%+3.5", "-show_entries",
                 "packet=pts_time,size,flags", "-of", "json",
                 QStringLiteral("rtsp://127.0.0.1:%1/cam/realmonitor?channel=1&subtype=1").arg(sim.rtspPort())});
    QVERIFY(probe.waitForStarted(10000));
    QVERIFY(probe.waitForFinished(30000));
    QCOMPARE(probe.exitCode(), 0);
    const QJsonArray packets = QJsonDocument::fromJson(probe.readAllStandardOutput()).object().value("packets").toArray();
    // At least 30 packets, about three seconds at 10 frames/s.
    QVERIFY2(packets.size() >= 30, qPrintable(QString::number(packets.size())));

    double last = -1;
    QList<int> sizes;
    QList<int> keyStarts; // where a run of key packets begins
    for (const QJsonValue &value : packets) {
        const QJsonObject packet = value.toObject();
        if (packet.contains("pts_time")) {
            const double t = packet.value("pts_time").toString().toDouble();
            // Presentation times must rise strictly, looped or not.
            QVERIFY2(t > last, qPrintable(QStringLiteral("%1 after %2").arg(t).arg(last)));
            last = t;
        }
        const bool key = packet.value("flags").toString().startsWith(QLatin1Char('K'));
        // keyBefore holds only when the previous packet is the latest recorded key start, so a key
        // packet right after one doesn't open a new run.
        const bool keyBefore = !sizes.isEmpty() && keyStarts.size() && keyStarts.last() == sizes.size() - 1;
        if (key && !keyBefore)
            keyStarts.append(sizes.size());
        sizes.append(packet.value("size").toString().toInt());
    }
    QVERIFY(last >= 3.0);

    // The frames between one key frame and the next, again and again.
    bool repeats = keyStarts.size() >= 3;
    for (int i = 1; repeats && i + 1 < keyStarts.size(); ++i) {
        repeats = sizes.mid(keyStarts.at(i), keyStarts.at(i + 1) - keyStarts.at(i))
                  == sizes.mid(keyStarts.at(i - 1), keyStarts.at(i) - keyStarts.at(i - 1));
    }
    // Live pictures must fail the comparison, so repeats has to equal loop in both rows.
    QCOMPARE(repeats, loop);
}

int main(int argc, char *argv[])
{
    // The platform has to be chosen before QGuiApplication is constructed, since Qt loads its
    // platform plugin then.
    OffscreenPlatform::selectIfUnset();
    QGuiApplication app(argc, argv);
    OffscreenPlatform::retainScreen();
    TstDvrSim test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_dvrsim.moc"
