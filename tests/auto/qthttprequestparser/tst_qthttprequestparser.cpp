/*
 * Unit tests for QtHttpRequestParser, an incremental reader of HTTP/1.1 requests. Callers feed()
 * bytes and then call next() until it returns NeedMoreData. RequestReady means takeRequest()
 * yields a request with command, target, headers, body and a connectionClose flag. ParseError
 * means error(), errorLine() and errorStatusCode() describe the failure. The parse() helpers run
 * this loop, calling discardBuffered() after each error, and collect the results. The tests cover
 * line framing, control bytes, header syntax, Content-Length handling, pipelining, split input and
 * the limits on line length, header count and body size.
 */
#include "QtHttpRequestParser.h"

#include <QtTest>

using Parser = QtHttpRequestParser;

namespace {

// Holds everything one run of parse() collected, each list in the order the parser produced it.
struct Outcome
{
    QList<Parser::Request> requests;
    QList<Parser::Error> errors;
};

// Feeds the bytes in pieces of the given size (0: all at once) and collects
// every request and error, continuing after errors the way a connection does.
Outcome parse(Parser &parser, const QByteArray &bytes, int pieceSize = 0)
{
    Outcome out;
    // With no piece size the whole input is fed as one piece. qMax keeps the step positive even
    // for empty input.
    const int step = pieceSize > 0 ? pieceSize : qMax(1, bytes.size());
    for (int pos = 0; pos < bytes.size(); pos += step) {
        parser.feed(bytes.mid(pos, step));
        // Every complete request in the bytes fed so far is drained before the next piece goes in,
        // as a connection would do on each read.
        for (;;) {
            const Parser::Result r = parser.next();
            if (r == Parser::NeedMoreData)
                break;
            if (r == Parser::RequestReady) {
                out.requests.append(parser.takeRequest());
            } else {
                out.errors.append(parser.error());
                // Dropping the buffer also drops the rest of this piece. With a single piece, at
                // most one error can therefore be collected.
                parser.discardBuffered();
                break;
            }
        }
    }
    return out;
}

// Uses a throwaway parser for tests that do not inspect its state afterwards.
Outcome parse(const QByteArray &bytes, int pieceSize = 0)
{
    Parser parser;
    return parse(parser, bytes, pieceSize);
}

} // namespace

class tst_QtHttpRequestParser : public QObject
{
    Q_OBJECT

private slots:
    void requestWithoutBody_data();
    void requestWithoutBody();
    void badRequestLine_data();
    void badRequestLine();
    void controlBytesRefused_data();
    void controlBytesRefused();
    void headerLines_data();
    void headerLines();
    void badHeaderLine_data();
    void badHeaderLine();
    void splitAtEveryByte();
    void cutAtEveryByteIsPartial();
    void bodyByByteCountAndPipelining();
    void headerNamesAnyCase_data();
    void headerNamesAnyCase();
    void contentLengthValues_data();
    void contentLengthValues();
    void transferEncodingRefused();
    void connectionClose_data();
    void connectionClose();
    void lineLimit_data();
    void lineLimit();
    void headerCountLimit();
    void bodyLimit();
    void errorStatus_data();
    void errorStatus();
    void headRequest();
    void endlessLineStaysBounded();
    void lastRepeatedHeaderWins();
};

void tst_QtHttpRequestParser::requestWithoutBody_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("no length") << QByteArray("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n");
    QTest::newRow("length 0") << QByteArray("GET /index.html HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    // Bare LF line ends are accepted as well as CRLF, both in the request line and for the empty
    // line that ends the head.
    QTest::newRow("bare LF") << QByteArray("GET /index.html HTTP/1.1\nHost: x\n\n");
    // Runs of spaces around and between the three words are accepted. Only spaces count here: tabs
    // make the line bad, as badRequestLine_data shows.
    QTest::newRow("extra spaces") << QByteArray("  GET   /index.html    HTTP/1.1  \r\n\r\n");
}

void tst_QtHttpRequestParser::requestWithoutBody()
{
    QFETCH(QByteArray, bytes);
    Parser parser;
    const Outcome out = parse(parser, bytes);
    QCOMPARE(out.errors.size(), 0);
    QCOMPARE(out.requests.size(), 1);
    QCOMPARE(out.requests.at(0).command, QStringLiteral("GET"));
    QCOMPARE(out.requests.at(0).target, QStringLiteral("/index.html"));
    QVERIFY(out.requests.at(0).body.isEmpty());
    // After a complete request, nothing is left pending or buffered.
    QVERIFY(!parser.hasPartialRequest());
    QCOMPARE(parser.bufferedBytes(), 0);
}

void tst_QtHttpRequestParser::badRequestLine_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // Only the exact upper-case version HTTP/1.1 is accepted; HTTP/1.0 and lower case are both
    // refused.
    QTest::newRow("HTTP/1.0") << QByteArray("GET / HTTP/1.0\r\n\r\n");
    QTest::newRow("lower-case version") << QByteArray("GET / http/1.1\r\n\r\n");
    // The request line must have exactly three words; two or four are refused.
    QTest::newRow("two words") << QByteArray("GET /\r\n\r\n");
    QTest::newRow("four words") << QByteArray("GET / x HTTP/1.1\r\n\r\n");
    // A leading empty line is not skipped. It counts as a bad request line.
    QTest::newRow("empty line") << QByteArray("\r\n");
    QTest::newRow("tab separated") << QByteArray("GET\t/\tHTTP/1.1\r\n\r\n");
    static const char binary[] = "\x01\xff\xfe\x80 \x00 \x7f\r\n";
    // sizeof minus one drops the literal's terminator but keeps the NUL embedded in the middle.
    QTest::newRow("binary") << QByteArray(binary, sizeof(binary) - 1);
}

void tst_QtHttpRequestParser::badRequestLine()
{
    QFETCH(QByteArray, bytes);
    const Outcome out = parse(bytes);
    QVERIFY(!out.errors.isEmpty());
    // Only the first error matters, since the whole input is fed at once.
    QCOMPARE(out.errors.at(0), Parser::BadRequestLine);
    QCOMPARE(out.requests.size(), 0);
}

void tst_QtHttpRequestParser::controlBytesRefused_data()
{
    // What a proxy in front could read otherwise: a request line cut at a
    // NUL, a bare CR taken for a line end, a control byte in the target.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("error");
    // Error codes are stored as int so they fit a test column, and they are cast back in
    // controlBytesRefused().
    const int line = Parser::BadRequestLine;
    const int header = Parser::BadHeaderLine;
    // QByteArrayLiteral keeps the embedded NUL, where the const char* constructor would stop at
    // it.
    QTest::newRow("NUL after the version") << QByteArrayLiteral("GET /a HTTP/1.1\0 trailing words\r\n\r\n") << line;
    QTest::newRow("NUL in the target") << QByteArrayLiteral("GET /a\0b HTTP/1.1\r\n\r\n") << line;
    // A CR without a following LF does not end the line, so the text after it never becomes a
    // header line. The whole request line is refused.
    QTest::newRow("bare CR in the request line") << QByteArray("GET /a HTTP/1.1\rX: y\r\n\r\n") << line;
    QTest::newRow("escape in the target") << QByteArray("GET /a\x1b[1m HTTP/1.1\r\n\r\n") << line;
    QTest::newRow("DEL in the target") << QByteArray("GET /a\x7f HTTP/1.1\r\n\r\n") << line;
    QTest::newRow("tab in the target") << QByteArray("GET /a\tb HTTP/1.1\r\n\r\n") << line;
    // Parentheses are not allowed in a method name, so the line fails even though it has three
    // words.
    QTest::newRow("method not a token") << QByteArray("G(E)T / HTTP/1.1\r\n\r\n") << line;
    QTest::newRow("NUL in a value") << QByteArrayLiteral("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n") << header;
    // Here the bare CR sits inside a header value, so the error is BadHeaderLine rather than
    // BadRequestLine.
    QTest::newRow("bare CR in a value") << QByteArray("GET / HTTP/1.1\r\nX: y\rContent-Length: 40\r\n\r\n") << header;
    QTest::newRow("vertical tab in a value") << QByteArray("GET / HTTP/1.1\r\nX: a\vb\r\n\r\n") << header;
    QTest::newRow("DEL in a value") << QByteArray("GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n") << header;
}

void tst_QtHttpRequestParser::controlBytesRefused()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, error);
    const Outcome out = parse(bytes);
    QCOMPARE(out.requests.size(), 0);
    // There must be exactly one error and no request. The parser must not recover a request from
    // the bytes after the bad one.
    QCOMPARE(out.errors, QList<Parser::Error>{Parser::Error(error)});
}

void tst_QtHttpRequestParser::headerLines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("plain") << QByteArray("Host: example") << QByteArray("Host") << QByteArray("example");
    // Spaces and tabs around the value are trimmed.
    QTest::newRow("white space around the value") << QByteArray("Accept: \t  text/html \t ") << QByteArray("Accept")
                                                  << QByteArray("text/html");
    QTest::newRow("no space after the colon") << QByteArray("Accept:text/html") << QByteArray("Accept")
                                              << QByteArray("text/html");
    // A tab inside the value is kept, although tabs are refused in the request line.
    QTest::newRow("tab inside the value") << QByteArray("X-Tab: a\tb") << QByteArray("X-Tab") << QByteArray("a\tb");
    // Bytes above 127 in a value are kept as they are.
    QTest::newRow("8-bit value") << QByteArray("X-Name: T\xc3\xbcr") << QByteArray("X-Name")
                                 << QByteArray("T\xc3\xbcr");
    // A header with nothing after the colon is stored with an empty value.
    QTest::newRow("empty value") << QByteArray("X-Empty:") << QByteArray("X-Empty") << QByteArray();
    // Only the first colon separates the name from the value.
    QTest::newRow("colon in value") << QByteArray("Referer: http://a/b") << QByteArray("Referer")
                                    << QByteArray("http://a/b");
}

void tst_QtHttpRequestParser::headerLines()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, value);
    const Outcome out = parse("GET / HTTP/1.1\r\n" + line + "\r\n\r\n");
    QCOMPARE(out.errors.size(), 0);
    QCOMPARE(out.requests.size(), 1);
    QVERIFY(out.requests.at(0).headers.contains(name));
    QCOMPARE(out.requests.at(0).headers.value(name), value);
    // names() lists exactly the one header sent, so the parser adds no names of its own.
    QCOMPARE(out.requests.at(0).headers.names(), QList<QByteArray>{name});
}

void tst_QtHttpRequestParser::badHeaderLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("no colon") << QByteArray("NoColonHere");
    QTest::newRow("starts with colon") << QByteArray(": value");
    QTest::newRow("spaces then colon") << QByteArray("   :value");
    // Read as the body's length by some and not by others.
    QTest::newRow("space before the colon") << QByteArray("Content-Length : 40");
    QTest::newRow("tab before the colon") << QByteArray("Content-Length\t: 40");
    // A line that starts with white space is refused, not joined to the previous header as a
    // continuation.
    QTest::newRow("folded line") << QByteArray(" Content-Length: 40");
    QTest::newRow("folded with a tab") << QByteArray("\tX: continued");
    QTest::newRow("white space only") << QByteArray("   ");
    // A space inside a name makes the line bad even when a colon follows.
    QTest::newRow("space inside the name") << QByteArray("Content Length: 40");
    QTest::newRow("name not a token") << QByteArray("X(y): 1");
    QTest::newRow("bare CR inside") << QByteArray("X: y\rContent-Length: 40");
}

void tst_QtHttpRequestParser::badHeaderLine()
{
    QFETCH(QByteArray, line);
    Parser parser;
    // The bad line comes after a good header, so the error must point at that line and not the
    // first one.
    parser.feed("GET / HTTP/1.1\r\nHost: a\r\n" + line + "\r\n\r\n");
    QCOMPARE(parser.next(), Parser::ParseError);
    QCOMPARE(parser.error(), Parser::BadHeaderLine);
    // errorLine() returns the offending line together with its line end.
    QCOMPARE(parser.errorLine(), line + "\r\n");
    // Every header syntax error maps to status 400.
    QCOMPARE(parser.errorStatusCode(), 400);
}

void tst_QtHttpRequestParser::splitAtEveryByte()
{
    const QByteArray bytes("POST /form?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhelloGET /next HTTP/1.1\r\n\r\n");
    // Every piece size, from 1 byte up to the whole input, must give the same two requests. No
    // state may be lost at a piece boundary, whether the cut falls in a line, a line end or the
    // body.
    for (int piece = 1; piece <= bytes.size(); ++piece) {
        const Outcome out = parse(bytes, piece);
        QVERIFY2(out.errors.isEmpty(), qPrintable(QString::number(piece)));
        QCOMPARE(out.requests.size(), 2);
        QCOMPARE(out.requests.at(0).command, QStringLiteral("POST"));
        QCOMPARE(out.requests.at(0).target, QStringLiteral("/form?x=1"));
        QCOMPARE(out.requests.at(0).headers.value("Host"), QByteArray("h"));
        QCOMPARE(out.requests.at(0).body, QByteArray("hello"));
        QCOMPARE(out.requests.at(1).target, QStringLiteral("/next"));
    }
}

void tst_QtHttpRequestParser::cutAtEveryByteIsPartial()
{
    const QByteArray bytes("PUT /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    // Each strict prefix, whether it ends in the request line, a header, the empty line or the
    // body, must leave a partial request pending with no result and no error.
    for (int cut = 1; cut < bytes.size(); ++cut) {
        Parser parser;
        const Outcome out = parse(parser, bytes.left(cut));
        QVERIFY(out.requests.isEmpty());
        QVERIFY(out.errors.isEmpty());
        QVERIFY2(parser.hasPartialRequest(), qPrintable(QString::number(cut)));
    }
    Parser parser;
    // Once the last body byte arrives, the request completes and nothing stays pending.
    QCOMPARE(parse(parser, bytes).requests.size(), 1);
    QVERIFY(!parser.hasPartialRequest());
}

void tst_QtHttpRequestParser::bodyByByteCountAndPipelining()
{
    // The body bytes run straight into the next request: only the announced
    // count belongs to the first one.
    const QByteArray bytes("POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcPOST /b HTTP/1.1\r\nContent-Length: 4\r\n\r\n"
                           "\r\n\r\nGET /c HTTP/1.1\r\n\r\n");
    const Outcome out = parse(bytes);
    QCOMPARE(out.errors.size(), 0);
    QCOMPARE(out.requests.size(), 3);
    QCOMPARE(out.requests.at(0).body, QByteArray("abc"));
    QCOMPARE(out.requests.at(1).target, QStringLiteral("/b"));
    // The second body is four bytes of line ends. They are read as data by count, not as empty
    // lines.
    QCOMPARE(out.requests.at(1).body, QByteArray("\r\n\r\n"));
    QCOMPARE(out.requests.at(2).target, QStringLiteral("/c"));
}

void tst_QtHttpRequestParser::headerNamesAnyCase_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("lower") << QByteArray("content-length");
    QTest::newRow("upper") << QByteArray("CONTENT-LENGTH");
    QTest::newRow("mixed") << QByteArray("Content-length");
}

void tst_QtHttpRequestParser::headerNamesAnyCase()
{
    QFETCH(QByteArray, name);
    const Outcome out = parse("POST / HTTP/1.1\r\n" + name + ": 4\r\n\r\nbodyGET / HTTP/1.1\r\n\r\n");
    QCOMPARE(out.errors.size(), 0);
    QCOMPARE(out.requests.size(), 2);
    QCOMPARE(out.requests.at(0).body, QByteArray("body"));
    // Whatever case the name was sent in, lookup by the usual spelling finds it. Size 1 shows it
    // is stored once, and the body length still comes from it.
    QCOMPARE(out.requests.at(0).headers.value("Content-Length"), QByteArray("4"));
    QCOMPARE(out.requests.at(0).headers.size(), 1);
}

void tst_QtHttpRequestParser::contentLengthValues_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("error");
    QTest::addColumn<QByteArray>("stored");
    // The stored value is normalised, so "007" becomes "7".
    QTest::newRow("leading zeros") << QByteArray("007") << int(Parser::NoError) << QByteArray("7");
    QTest::newRow("zero") << QByteArray("0") << int(Parser::NoError) << QByteArray("0");
    QTest::newRow("negative") << QByteArray("-5") << int(Parser::BadContentLength) << QByteArray();
    // Only plain decimal digits are accepted: no sign, no hex prefix and no comma-separated list.
    QTest::newRow("plus sign") << QByteArray("+5") << int(Parser::BadContentLength) << QByteArray();
    QTest::newRow("word") << QByteArray("five") << int(Parser::BadContentLength) << QByteArray();
    QTest::newRow("empty") << QByteArray("") << int(Parser::BadContentLength) << QByteArray();
    QTest::newRow("hex") << QByteArray("0x10") << int(Parser::BadContentLength) << QByteArray();
    QTest::newRow("list") << QByteArray("3, 3") << int(Parser::BadContentLength) << QByteArray();
    // A value too large for any integer is reported as BodyTooLarge, not as a malformed length.
    QTest::newRow("huge") << QByteArray("99999999999999999999999999") << int(Parser::BodyTooLarge) << QByteArray();
}

void tst_QtHttpRequestParser::contentLengthValues()
{
    QFETCH(QByteArray, value);
    QFETCH(int, error);
    QFETCH(QByteArray, stored);
    // For error rows stored is empty, so toInt() gives 0 and no body is sent.
    const QByteArray body(stored.toInt(), 'b');
    const Outcome out = parse("POST / HTTP/1.1\r\nContent-Length: " + value + "\r\n\r\n" + body);
    if (error == Parser::NoError) {
        QCOMPARE(out.errors.size(), 0);
        QCOMPARE(out.requests.size(), 1);
        QCOMPARE(out.requests.at(0).headers.value("Content-Length"), stored);
        QCOMPARE(out.requests.at(0).body, body);
    } else {
        QCOMPARE(out.requests.size(), 0);
        QCOMPARE(out.errors, QList<Parser::Error>{Parser::Error(error)});
    }
}

void tst_QtHttpRequestParser::transferEncodingRefused()
{
    Parser parser;
    parser.feed(QByteArray("POST / HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
    // The chunked body is not decoded. The request is refused with 501 instead, so only
    // Content-Length can mark where a body ends.
    QCOMPARE(parser.next(), Parser::ParseError);
    QCOMPARE(parser.error(), Parser::UnsupportedTransferEncoding);
    QCOMPARE(parser.errorStatusCode(), 501);

    // Two lengths that disagree leave the body's end ambiguous.
    const Outcome twoLengths = parse("POST / HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 4\r\n\r\nabcd");
    // Length headers are compared in any case, and differing values give BadContentLength.
    QCOMPARE(twoLengths.errors, QList<Parser::Error>{Parser::BadContentLength});
    // Repeating the same length is accepted as one request.
    const Outcome sameTwice = parse("POST / HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\nabc");
    QCOMPARE(sameTwice.errors.size(), 0);
    QCOMPARE(sameTwice.requests.size(), 1);
}

void tst_QtHttpRequestParser::connectionClose_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<bool>("close");
    QTest::newRow("close") << QByteArray("Connection: close") << true;
    QTest::newRow("Close") << QByteArray("Connection: Close") << true;
    QTest::newRow("CLOSE name lower") << QByteArray("connection: CLOSE") << true;
    QTest::newRow("name upper") << QByteArray("CONNECTION: cLoSe") << true;
    QTest::newRow("keep-alive") << QByteArray("Connection: keep-alive") << false;
    QTest::newRow("absent") << QByteArray("Host: x") << false;
    // "closed" is a different token and does not count as close.
    QTest::newRow("closed") << QByteArray("Connection: closed") << false;
    // Connection is read as a comma-separated list of tokens, compared without regard to case.
    // close anywhere in the list sets the flag.
    QTest::newRow("close last in a list") << QByteArray("Connection: keep-alive, close") << true;
    QTest::newRow("close first in a list") << QByteArray("Connection: Close,Upgrade") << true;
    QTest::newRow("list without close") << QByteArray("Connection: keep-alive, upgrade") << false;
    // close in any Connection header sets the flag, even though a later header with the same name
    // replaces the stored value (see lastRepeatedHeaderWins).
    QTest::newRow("second header says close") << QByteArray("Connection: close\r\nConnection: keep-alive") << true;
    // close only counts as a whole token, not as part of a longer one.
    QTest::newRow("close in a longer option") << QByteArray("Connection: x-close, closer") << false;
}

void tst_QtHttpRequestParser::connectionClose()
{
    QFETCH(QByteArray, header);
    QFETCH(bool, close);
    const Outcome out = parse("GET / HTTP/1.1\r\n" + header + "\r\n\r\n");
    QCOMPARE(out.requests.size(), 1);
    QCOMPARE(out.requests.at(0).connectionClose, close);
}

void tst_QtHttpRequestParser::lineLimit_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("error");
    const QByteArray longTarget = "/" + QByteArray(Parser::MaxLineLength, 'a');
    // Without its line end, this request line is 4 + (MaxLineLength - 14) + 9 = MaxLineLength - 1
    // bytes.
    const QByteArray fitTarget = "/" + QByteArray(Parser::MaxLineLength - 15, 'a'); // "GET " + " HTTP/1.1" = 13
    QTest::newRow("request line fits") << QByteArray("GET " + fitTarget + " HTTP/1.1\r\n\r\n") << int(Parser::NoError);
    QTest::newRow("request line too long") << QByteArray("GET " + longTarget + " HTTP/1.1\r\n\r\n")
                                           << int(Parser::RequestLineTooLong);
    // The length limit triggers before any line end arrives, so an endless request line cannot
    // keep the parser waiting.
    QTest::newRow("request line without end") << QByteArray("GET " + longTarget) << int(Parser::RequestLineTooLong);
    // With the 3 bytes of "X: ", this header line is exactly MaxLineLength bytes before CRLF and
    // fits. The next row adds one byte and fails.
    const QByteArray fitValue(Parser::MaxLineLength - 3, 'v'); // "X: " + value
    QTest::newRow("header line fits") << QByteArray("GET / HTTP/1.1\r\nX: " + fitValue + "\r\n\r\n")
                                      << int(Parser::NoError);
    QTest::newRow("header line too long") << QByteArray("GET / HTTP/1.1\r\nX: " + fitValue + "v\r\n\r\n")
                                          << int(Parser::HeaderLineTooLong);
    // As with the request line, an over-long header line is refused before its end arrives.
    QTest::newRow("header line without end") << QByteArray("GET / HTTP/1.1\r\nX: " + fitValue + "vvvv")
                                             << int(Parser::HeaderLineTooLong);
}

void tst_QtHttpRequestParser::lineLimit()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, error);
    const Outcome out = parse(bytes);
    if (error == Parser::NoError) {
        QCOMPARE(out.errors.size(), 0);
        QCOMPARE(out.requests.size(), 1);
    } else {
        QCOMPARE(out.requests.size(), 0);
        QCOMPARE(out.errors, QList<Parser::Error>{Parser::Error(error)});
    }
}

void tst_QtHttpRequestParser::headerCountLimit()
{
    QByteArray headers;
    // Exactly MaxHeaderLines headers are accepted, and one more gives TooManyHeaders.
    for (int i = 0; i < Parser::MaxHeaderLines; ++i)
        headers += "X-" + QByteArray::number(i) + ": v\r\n";
    const Outcome fits = parse("GET / HTTP/1.1\r\n" + headers + "\r\n");
    QCOMPARE(fits.errors.size(), 0);
    QCOMPARE(fits.requests.size(), 1);
    QCOMPARE(fits.requests.at(0).headers.size(), Parser::MaxHeaderLines);

    const Outcome tooMany = parse("GET / HTTP/1.1\r\n" + headers + "X-last: v\r\n\r\n");
    QCOMPARE(tooMany.requests.size(), 0);
    QCOMPARE(tooMany.errors, QList<Parser::Error>{Parser::TooManyHeaders});
}

void tst_QtHttpRequestParser::bodyLimit()
{
    Parser parser;
    parser.feed("POST / HTTP/1.1\r\nContent-Length: " + QByteArray::number(Parser::MaxBodySize) + "\r\n\r\n");
    // A length of exactly MaxBodySize is accepted, and the parser waits in ReadBody for the bytes.
    // One more is refused as soon as the head is read.
    QCOMPARE(parser.next(), Parser::NeedMoreData);
    QCOMPARE(parser.state(), Parser::ReadBody);

    Parser tooLarge;
    tooLarge.feed("POST / HTTP/1.1\r\nContent-Length: " + QByteArray::number(Parser::MaxBodySize + 1) + "\r\n\r\n");
    QCOMPARE(tooLarge.next(), Parser::ParseError);
    QCOMPARE(tooLarge.error(), Parser::BodyTooLarge);
}

void tst_QtHttpRequestParser::errorStatus_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("status");
    // None of these inputs ends its head with an empty line. Each error is raised as soon as the
    // bad line is read.
    QTest::newRow("bad request line") << QByteArray("GET / HTTP/1.0\r\n") << 400;
    QTest::newRow("bad header") << QByteArray("GET / HTTP/1.1\r\nbad\r\n") << 400;
    QTest::newRow("bad length") << QByteArray("GET / HTTP/1.1\r\nContent-Length: -1\r\n") << 400;
    // An over-long request line gives 400, while an over-long header line gives 431.
    QTest::newRow("long request line") << QByteArray(Parser::MaxLineLength + 2, 'G') << 400;
    QTest::newRow("long header line") << QByteArray("GET / HTTP/1.1\r\n" + QByteArray(Parser::MaxLineLength + 2, 'h'))
                                      << 431;
    // A length over the body limit gives 413 before any body bytes are sent.
    QTest::newRow("body too large") << QByteArray("GET / HTTP/1.1\r\nContent-Length: 1048577\r\n") << 413;
}

void tst_QtHttpRequestParser::errorStatus()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, status);
    Parser parser;
    parser.feed(bytes);
    QCOMPARE(parser.next(), Parser::ParseError);
    QCOMPARE(parser.errorStatusCode(), status);
}

void tst_QtHttpRequestParser::headRequest()
{
    // Three requests arrive in one feed, and isHead() is checked on each.
    const Outcome out = parse("HEAD / HTTP/1.1\r\n\r\nhead / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n");
    QCOMPARE(out.requests.size(), 3);
    QVERIFY(out.requests.at(0).isHead());
    // Methods are case-sensitive: "head" is some other method.
    QVERIFY(!out.requests.at(1).isHead());
    QVERIFY(!out.requests.at(2).isHead());
}

void tst_QtHttpRequestParser::endlessLineStaysBounded()
{
    Parser parser;
    const QByteArray junk(1000, 'x');
    int errors = 0;
    // 2000 pieces of 1000 bytes with no line end. After each piece, errors are drained and the
    // buffer discarded, so it must never exceed one over-long line plus the newest piece instead
    // of growing with the input.
    for (int i = 0; i < 2000; ++i) {
        parser.feed(junk);
        while (parser.next() == Parser::ParseError) {
            ++errors;
            parser.discardBuffered();
        }
        QVERIFY(parser.bufferedBytes() <= Parser::MaxLineLength + 1 + junk.size());
    }
    // At least one error must have been raised, or the bound above would prove nothing.
    QVERIFY(errors > 0);
}

void tst_QtHttpRequestParser::lastRepeatedHeaderWins()
{
    // Repeated names in any case merge into one entry, and the later value replaces the earlier
    // one.
    const Outcome out = parse("GET / HTTP/1.1\r\nAccept: a\r\naccept: b\r\n\r\n");
    QCOMPARE(out.requests.size(), 1);
    QCOMPARE(out.requests.at(0).headers.size(), 1);
    QCOMPARE(out.requests.at(0).headers.value("ACCEPT"), QByteArray("b"));
}

// Creates no application object, since the parser runs without an event loop.
QTEST_APPLESS_MAIN(tst_QtHttpRequestParser)
#include "tst_qthttprequestparser.moc"
