/*
 * Unit tests for QtHttpReply. Each test builds a reply, either under a QtHttpServer parent or with
 * none, and checks what it produces. headerBytes() gives the status line and header block as they
 * would be sent, and takeDataBytes() gives the body. In buffered mode the body is sent as it is,
 * and after setUseChunked(true) it is framed as chunks. Header lookups ignore case. The
 * Content-Length line is built from the mode and the current raw data when the head is produced,
 * not from what the caller added.
 */
#include "QtHttpReply.h"
#include "QtHttpServer.h"

#include <QtTest>

class tst_QtHttpReply : public QObject
{
    Q_OBJECT

private slots:
    void initialValues();
    void dateHeaderFormat();
    void defaultReplyHead();
    void statusText_data();
    void statusText();
    void statusLineWithoutReason();
    void unknownStatusCode();
    void contentLengthReplaced_data();
    void contentLengthReplaced();
    void addHeader();
    void serverName();
    void chunkPieces_data();
    void chunkPieces();
    void chunkedHead();
    void modeSlotsDefaultToFalse();
};

void tst_QtHttpReply::initialValues()
{
    QtHttpServer server;
    QtHttpReply reply(&server);
    // The server given to the constructor becomes the reply's QObject parent.
    QCOMPARE(reply.parent(), &server);
    QCOMPARE(reply.statusCode(), QtHttpReply::Ok);
    QVERIFY(!reply.useChunked());
    QVERIFY(!reply.useBoundary());
    QCOMPARE(reply.rawDataSize(), 0);
    // A new reply already holds Date and Server, in that order. Content-Length is not one of the
    // stored names and only shows up in headerBytes().
    QCOMPARE(reply.headerNames(), (QList<QByteArray>{"Date", "Server"}));
}

void tst_QtHttpReply::dateHeaderFormat()
{
    QtHttpReply reply(nullptr);
    const QByteArray date = reply.header("Date");
    // The date must be an English weekday and month, two-digit day and time fields and a
    // four-digit year, ending in the literal word UTC.
    QVERIFY2(QRegularExpression(QStringLiteral("^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
                                               "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                               "\\d{4} \\d\\d:\\d\\d:\\d\\d UTC$"))
                 .match(QString::fromUtf8(date))
                 .hasMatch(),
             date.constData());
    // The regex has already matched the trailing " UTC", so dropping those 4 bytes leaves text the
    // C locale can parse no matter what the machine's language is.
    const QDateTime parsed = QLocale::c().toDateTime(QString::fromUtf8(date.left(date.size() - 4)),
                                                     QStringLiteral("ddd, dd MMM yyyy hh:mm:ss"));
    QVERIFY(parsed.isValid());
    // The parsed value carries no zone, so it is rebuilt as UTC before being compared with the
    // current time. Five seconds allows for a slow test run.
    QVERIFY(qAbs(QDateTime(parsed.date(), parsed.time(), Qt::UTC).secsTo(QDateTime::currentDateTimeUtc())) < 5);
}

void tst_QtHttpReply::defaultReplyHead()
{
    QtHttpServer server;
    QtHttpReply reply(&server);
    const QByteArray date = reply.header("Date");
    // Content-Length: 0 comes from the empty raw data, and the final empty line closes the head.
    QCOMPARE(reply.headerBytes(), "HTTP/1.1 200 OK.\r\nDate: " + date
                                      + "\r\nServer: The Qt5 HTTP Server\r\nContent-Length: 0\r\n\r\n");
    QCOMPARE(reply.takeDataBytes(), QByteArray());
}

void tst_QtHttpReply::statusText_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("200") << 200 << QByteArray("OK.");
    QTest::newRow("400") << 400 << QByteArray("Bad request !");
    QTest::newRow("403") << 403 << QByteArray("Forbidden !");
    QTest::newRow("404") << 404 << QByteArray("Not found !");
    QTest::newRow("413") << 413 << QByteArray("Payload Too Large");
    QTest::newRow("431") << 431 << QByteArray("Request Header Fields Too Large");
    // Codes with no text map to an empty array. This leaves nothing after the code in the status
    // line.
    QTest::newRow("303") << 303 << QByteArray();
    QTest::newRow("405") << 405 << QByteArray();
    QTest::newRow("500") << 500 << QByteArray();
    QTest::newRow("501") << 501 << QByteArray();
    QTest::newRow("503") << 503 << QByteArray();
}

void tst_QtHttpReply::statusText()
{
    QFETCH(int, code);
    QFETCH(QByteArray, text);
    QCOMPARE(QtHttpReply::statusText(code), text);
}

void tst_QtHttpReply::statusLineWithoutReason()
{
    QtHttpReply reply(nullptr);
    reply.setStatusCode(QtHttpReply::SeeOther);
    reply.addHeader("Location", "/elsewhere");
    const QByteArray head = reply.headerBytes();
    // The space after the code stays even when the reason text is empty.
    QVERIFY(head.startsWith("HTTP/1.1 303 \r\n"));
    QVERIFY(head.contains("\r\nLocation: /elsewhere\r\n"));
}

void tst_QtHttpReply::unknownStatusCode()
{
    QtHttpReply reply(nullptr);
    // 299 is not one of the named codes. The cast shows that any number is written exactly as
    // given.
    reply.setStatusCode(QtHttpReply::StatusCode(299));
    QVERIFY(reply.headerBytes().startsWith("HTTP/1.1 299 \r\n"));
}

void tst_QtHttpReply::contentLengthReplaced_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("exact") << QByteArray("Content-Length");
    QTest::newRow("lower") << QByteArray("content-length");
}

void tst_QtHttpReply::contentLengthReplaced()
{
    QFETCH(QByteArray, name);
    QtHttpReply reply(nullptr);
    reply.addHeader(name, "999");
    reply.appendRawData("x");
    const QByteArray head = reply.headerBytes();
    // Counting "ength: " catches a second length line in either spelling. The caller's 999 must be
    // replaced by the real size, not sent next to it.
    QCOMPARE(head.count("ength: "), 1);
    QVERIFY(head.contains("Content-Length: 1\r\n"));
    // The stored value is updated as well, and lookup finds it under any case.
    QCOMPARE(reply.header("CONTENT-LENGTH"), QByteArray("1"));
}

void tst_QtHttpReply::addHeader()
{
    QtHttpReply reply(nullptr);
    // Spaces and tabs are trimmed from names.
    reply.addHeader("  Content-Type \t", "text/html");
    // Names that are blank or empty after trimming are dropped silently.
    reply.addHeader("   ", "ignored");
    reply.addHeader("", "ignored");
    // Values are stored verbatim, including leading and trailing spaces.
    reply.addHeader("X-Value", "  kept as is ");
    QCOMPARE(reply.headerNames(), (QList<QByteArray>{"Date", "Server", "Content-Type", "X-Value"}));
    QCOMPARE(reply.header("content-type"), QByteArray("text/html"));
    QCOMPARE(reply.header("X-Value"), QByteArray("  kept as is "));
    // Adding an existing name again replaces its value in place, so the count stays at 4.
    reply.addHeader("Content-Type", "image/jpeg");
    QCOMPARE(reply.header("Content-Type"), QByteArray("image/jpeg"));
    QCOMPARE(reply.headerNames().size(), 4);
    QVERIFY(reply.header("Absent").isEmpty());
}

void tst_QtHttpReply::serverName()
{
    QtHttpServer server;
    server.setServerName(QStringLiteral("VideoServer \u00e9"));
    QtHttpReply reply(&server);
    // The server's name reaches the header as UTF-8 bytes, non-ASCII characters included.
    QCOMPARE(reply.header("Server"), QStringLiteral("VideoServer \u00e9").toUtf8());
}

void tst_QtHttpReply::chunkPieces_data()
{
    QTest::addColumn<QByteArray>("piece");
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("3 bytes") << QByteArray("abc") << QByteArray("3\r\nabc\r\n");
    const QByteArray alphabet("abcdefghijklmnopqrstuvwxyz");
    // The chunk size is written in lower-case hexadecimal: 26 bytes give "1a", then CRLF, the data
    // and CRLF.
    QTest::newRow("26 bytes") << alphabet << QByteArray("1a\r\n" + alphabet + "\r\n");
    // An empty piece produces no chunk at all, so appending nothing never writes a zero-size
    // chunk.
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void tst_QtHttpReply::chunkPieces()
{
    QFETCH(QByteArray, piece);
    QFETCH(QByteArray, wire);
    QtHttpReply reply(nullptr);
    reply.setUseChunked(true);
    reply.appendRawData(piece);
    QCOMPARE(reply.takeDataBytes(), wire);
    // In chunked mode, taking the bytes also empties the raw data.
    QCOMPARE(reply.rawDataSize(), 0);
}

void tst_QtHttpReply::chunkedHead()
{
    QtHttpReply reply(nullptr);
    reply.setUseChunked(true);
    reply.addHeader("Content-Length", "5");
    reply.appendRawData("hello");
    const QByteArray head = reply.headerBytes();
    QVERIFY(head.contains("\r\nTransfer-Encoding: chunked\r\n"));
    // Chunked mode drops Content-Length even when the caller set one, and the head still ends with
    // an empty line.
    QVERIFY(!head.contains("Content-Length"));
    QVERIFY(head.endsWith("\r\n\r\n"));
    // Buffered mode sends the body as it is.
    QtHttpReply buffered(nullptr);
    buffered.appendRawData("hello");
    QCOMPARE(buffered.takeDataBytes(), QByteArray("hello"));
    // Unlike chunked mode, buffered mode keeps the raw data after takeDataBytes().
    QCOMPARE(buffered.rawData(), QByteArray("hello"));
}

void tst_QtHttpReply::modeSlotsDefaultToFalse()
{
    QtHttpReply reply(nullptr);
    reply.setUseChunked(true);
    reply.setUseBoundary(true);
    QVERIFY(reply.useChunked());
    QVERIFY(reply.useBoundary());
    // invokeMethod passes no arguments, so both slots run with their default argument, which the
    // checks below show is false.
    QVERIFY(QMetaObject::invokeMethod(&reply, "setUseChunked"));
    QVERIFY(QMetaObject::invokeMethod(&reply, "setUseBoundary"));
    QVERIFY(!reply.useChunked());
    QVERIFY(!reply.useBoundary());
    reply.appendRawData("ab");
    // resetRawData() empties the raw data whichever mode is set.
    reply.resetRawData();
    QCOMPARE(reply.rawDataSize(), 0);
}

// Runs the tests with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(tst_QtHttpReply)
#include "tst_qthttpreply.moc"
