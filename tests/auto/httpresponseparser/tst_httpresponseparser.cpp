/*
 * Checks HttpResponseParser, which is fed raw response bytes and reports a state, status, reason,
 * headers, body and keep-alive choice. A data table pairs each byte string, and whether the peer
 * then closes, with the state, status, body and keep-alive the parser should end in. `responses`
 * replays every row whole and in 1- and 7-byte pieces through `feedAll`, calling `finish()` when
 * the row closes. The other slots cover the calls expected in order: `feed` stops at the end of
 * one response, `takeBody` and `reset` prepare for the next, header lookup and reason cleaning
 * work, and a failure releases the body's memory.
 */
#include "HttpResponseParser.h"

#include <QtTest>

using State = HttpResponseParser::State;
Q_DECLARE_METATYPE(HttpResponseParser::State)

class tst_HttpResponseParser : public QObject
{
    Q_OBJECT

    static constexpr qint64 Limit = 1000;

    // Feeds the bytes in pieces of `step` (the whole at once for 0).
    static qint64 feedAll(HttpResponseParser &parser, const QByteArray &bytes, int step)
    {
        qint64 used = 0;
        // Keeps the piece at least 1 so `at` always moves forward.
        const int piece = step > 0 ? step : qMax(1, bytes.size());
        // Stops offering bytes once the parser has finished or failed, so later pieces are never
        // fed.
        for (int at = 0; at < bytes.size() && !parser.isDone() && !parser.hasFailed(); at += piece) {
            // The last piece may be shorter: 45 bytes with step 7 give six pieces of 7 and one of
            // 3.
            const int size = qMin(piece, bytes.size() - at);
            const qint64 took = parser.feed(bytes.constData() + at, size);
            used += took;
            // Taking fewer bytes than offered means the response ended or the parse failed; the
            // rest is not this response's.
            if (took < size)
                break;
        }
        // The total taken; `responses` ignores it and reads the parser's state instead.
        return used;
    }

private slots:
    void responses_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // When true, `responses` calls `finish()` after feeding.
        QTest::addColumn<bool>("closed");  // the peer closes after the bytes
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("keepAlive");

        // Plain ints, so they can go into the int "state" column and match `int(parser.state())`.
        const int Done = HttpResponseParser::Done;
        const int Failed = HttpResponseParser::Failed;
        const int Body = HttpResponseParser::Body;
        const int UntilClose = HttpResponseParser::UntilClose;
        // No Connection header in HTTP/1.1, so the row expects keep-alive true.
        QTest::newRow("length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\njpeg") << false << Done << 200
                                << QByteArray("jpeg") << true;
        QTest::newRow("bare LF lines") << QByteArray("HTTP/1.1 200 OK\nContent-Length: 2\n\nok") << false << Done << 200
                                       << QByteArray("ok") << true;
        QTest::newRow("no reason") << QByteArray("HTTP/1.1 204\r\n\r\n") << false << Done << 204 << QByteArray() << true;
        // Hex sizes 3 and A (10) give 13 body bytes; the extension after ';' and the trailer line
        // do not reach the body.
        QTest::newRow("chunked with extension and trailer")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n")
            << false << Done << 200 << QByteArray("abc0123456789") << true;
        // With neither length nor chunking the body runs until close, and `finish()` turns it into
        // Done without keep-alive.
        QTest::newRow("until close") << QByteArray("HTTP/1.1 200 OK\r\n\r\nall of it") << true << Done << 200
                                     << QByteArray("all of it") << false;
        // Without the close the parser waits in UntilClose, holding what arrived so far.
        QTest::newRow("until close, still open") << QByteArray("HTTP/1.1 200 OK\r\n\r\npart") << false << UntilClose
                                                 << 200 << QByteArray("part") << false;
        // HTTP/1.0 without a Keep-Alive header is expected not to keep the connection.
        QTest::newRow("HTTP/1.0 closes") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx") << false << Done
                                         << 200 << QByteArray("x") << false;
        QTest::newRow("HTTP/1.0 keep-alive") << QByteArray("HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx")
                                             << false << Done << 200 << QByteArray("x") << true;
        // "close" anywhere in the Connection list wins over keep-alive.
        QTest::newRow("close in a list") << QByteArray("HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 1\r\n\r\nx")
                                         << false << Done << 200 << QByteArray("x") << false;
        // The 100 reply is skipped; status and body come from the 404 after it.
        QTest::newRow("interim 100 first") << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno")
                                           << false << Done << 404 << QByteArray("no") << true;
        // A repeated but equal length is accepted, unlike two different lengths.
        QTest::newRow("same length twice") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nab") << false << Done
                                           << 200 << QByteArray("ab") << true;
        // Chunking overrides the Content-Length of 99, and the row expects the connection not to
        // be kept.
        QTest::newRow("length and chunked: chunks, then close")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n")
            << false << Done << 200 << QByteArray("z") << false;
        QTest::newRow("identity encoding") << QByteArray("HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nContent-Length: 1\r\n\r\nx")
                                           << false << Done << 200 << QByteArray("x") << true;
        // Exactly `Limit` bytes still pass; one more fails in the next block.
        QTest::newRow("body at the limit") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + QByteArray(1000, 'x'))
                                           << false << Done << 200 << QByteArray(1000, 'x') << true;
        // 9 bytes announced, 3 received and no close: the parser stays in Body.
        QTest::newRow("short body, open") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc") << false << Body << 200
                                          << QByteArray("abc") << true;

        // Failures: nothing of the body is kept.
        QTest::newRow("announced over the limit") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n") << false
                                                  << Failed << 200 << QByteArray() << false;
        // Two chunks of 0x200 (512) bytes would make 1024, over the 1000 limit, so the second size
        // line alone fails.
        QTest::newRow("chunked over the limit")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n" + QByteArray(512, 'x') + "\r\n200\r\n")
            << false << Failed << 200 << QByteArray() << false;
        // Eighteen hex digits exceed a 64-bit size; the row expects failure.
        QTest::newRow("huge chunk size") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n")
                                         << false << Failed << 200 << QByteArray() << false;
        QTest::newRow("until close over the limit") << QByteArray("HTTP/1.1 200 OK\r\n\r\n" + QByteArray(1001, 'x')) << false
                                                    << Failed << 200 << QByteArray() << false;
        // A gzip body is refused, while the identity row above passes.
        QTest::newRow("gzip") << QByteArray("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 1\r\n\r\nx") << false
                              << Failed << 200 << QByteArray() << false;
        // Any transfer coding besides chunked, even before it in a list, fails.
        QTest::newRow("other transfer coding") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n")
                                               << false << Failed << 200 << QByteArray() << false;
        QTest::newRow("two lengths") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx")
                                     << false << Failed << 200 << QByteArray() << false;
        QTest::newRow("negative length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n") << false << Failed
                                         << 200 << QByteArray() << false;
        QTest::newRow("space before colon") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length : 1\r\n\r\nx") << false << Failed
                                            << 200 << QByteArray() << false;
        QTest::newRow("folded line") << QByteArray("HTTP/1.1 200 OK\r\nX: a\r\n Content-Length: 1\r\n\r\nx") << false << Failed
                                     << 200 << QByteArray() << false;
        QTest::newRow("bare CR") << QByteArray("HTTP/1.1 200 OK\r\nX: y\rContent-Length: 1\r\n\r\nx") << false << Failed << 200
                                 << QByteArray() << false;
        // The size 27 is given because the literal holds a NUL that would otherwise end it: 17 + 8
        // + 2 bytes.
        QTest::newRow("NUL in a value") << QByteArray("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 27) << false << Failed << 200
                                        << QByteArray() << false;
        // Status 0 when the status line itself is rejected.
        QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH\r\n") << false << Failed << 0 << QByteArray() << false;
        QTest::newRow("HTTP/2") << QByteArray("HTTP/2 200\r\n\r\n") << false << Failed << 0 << QByteArray() << false;
        QTest::newRow("letters in the status") << QByteArray("HTTP/1.1 2x0 OK\r\n\r\n") << false << Failed << 0 << QByteArray()
                                               << false;
        // A 101 reply fails but keeps its status code.
        QTest::newRow("protocol switch") << QByteArray("HTTP/1.1 101 Switching\r\n\r\n") << false << Failed << 101
                                         << QByteArray() << false;
        QTest::newRow("chunk without CR LF") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nzz\r\n")
                                             << false << Failed << 200 << QByteArray() << false;
        // Same bytes as "short body, open", but the close comes 6 bytes short, so it fails.
        QTest::newRow("closed mid-body") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc") << true << Failed
                                         << 200 << QByteArray() << false;
        QTest::newRow("closed before anything") << QByteArray() << true << Failed << 0 << QByteArray() << false;
        // The line never ends; the parser must fail on its length alone.
        QTest::newRow("endless header line") << QByteArray("HTTP/1.1 200 OK\r\nX: " + QByteArray(9000, 'a')) << false << Failed
                                             << 200 << QByteArray() << false;
        // 101 header lines and no blank line, so only a header count limit can end the parse.
        QByteArray many = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < 101; ++i)
            many += "X-" + QByteArray::number(i) + ": 1\r\n";
        QTest::newRow("too many headers") << many << false << Failed << 200 << QByteArray() << false;
        QByteArray interims;
        // Without a cap on interim replies these 2000 would never yield a final status; the row
        // expects failure at status 100.
        for (int i = 0; i < 2000; ++i)
            interims += "HTTP/1.1 100 Continue\r\n\r\n";
        QTest::newRow("endless interim replies") << interims << false << Failed << 100 << QByteArray() << false;
    }

    // Every response whole, and again byte by byte: the result is the same.
    void responses()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, closed);
        QFETCH(int, state);
        // 0 feeds all at once, 1 byte by byte, and 7 splits CR LF pairs and tokens at changing
        // offsets.
        for (const int step : {0, 1, 7}) {
            // A fresh parser each pass, so no state carries between steps.
            HttpResponseParser parser(Limit);
            feedAll(parser, bytes, step);
            if (closed)
                parser.finish();
            QCOMPARE(int(parser.state()), state);
            QTEST(parser.statusCode(), "status");
            QTEST(parser.body(), "body");
            // Keep-alive is compared only for Done rows, since other rows leave it undecided.
            if (state == HttpResponseParser::Done)
                QTEST(parser.keepAlive(), "keepAlive");
            // Failure and a non-empty error text must always come together.
            QCOMPARE(parser.hasFailed(), !parser.errorText().isEmpty());
        }
    }

    // The bytes after a response belong to the next one and are left.
    void stopsAtTheEnd()
    {
        const QByteArray one = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab";
        const QByteArray two = "HTTP/1.1 500 Oops\r\nContent-Length: 1\r\n\r\nc";
        const QByteArray both = one + two;
        HttpResponseParser parser(Limit);
        // `feed` returns only the bytes of the first response, leaving `two` untouched.
        QCOMPARE(parser.feed(both.constData(), both.size()), qint64(one.size()));
        QVERIFY(parser.isDone());
        // `takeBody` moves the body out and leaves it empty.
        QCOMPARE(parser.takeBody(), QByteArray("ab"));
        QVERIFY(parser.body().isEmpty());
        // `reset` must precede the next response's bytes.
        parser.reset();
        QCOMPARE(parser.feed(both.constData() + one.size(), two.size()), qint64(two.size()));
        QVERIFY(parser.isDone());
        QCOMPARE(parser.statusCode(), 500);
        QCOMPARE(parser.reasonPhrase(), QByteArray("Oops"));
    }

    void headersAndReason()
    {
        // The header name is in capitals and its value has extra spaces, and the reason holds an
        // ESC byte.
        const QByteArray bytes = "HTTP/1.1 302 Found \x1b[31mred\r\nLOCATION:  /login.htm \r\nContent-Length: 0\r\n\r\n";
        HttpResponseParser parser(Limit);
        parser.feed(bytes.constData(), bytes.size());
        QVERIFY(parser.isDone());
        // Lookup ignores case and the value is trimmed on both sides.
        QCOMPARE(parser.header("Location"), QByteArray("/login.htm"));
        QCOMPARE(parser.header("missing"), QByteArray());
        // Only printable ASCII of the reason reaches a log.
        QCOMPARE(parser.reasonPhrase(), QByteArray("Found ?[31mred"));
        // A 500-byte reason is cut to `MaxReasonSize`.
        const QByteArray longReason = "HTTP/1.1 500 " + QByteArray(500, 'r') + "\r\n\r\n";
        parser.reset();
        parser.feed(longReason.constData(), longReason.size());
        QCOMPARE(parser.reasonPhrase().size(), HttpResponseParser::MaxReasonSize);
    }

    // A failed parse gives its memory back at once.
    void failureReleasesTheBody()
    {
        // No length, so the 900 bytes are held as an until-close body.
        const QByteArray bytes = "HTTP/1.1 200 OK\r\n\r\n" + QByteArray(900, 'x');
        HttpResponseParser parser(Limit);
        parser.feed(bytes.constData(), bytes.size());
        QVERIFY(parser.body().capacity() >= 900);
        const QByteArray more(200, 'y');
        // 200 more would make 1100, over the limit: none are taken and the parse fails.
        QCOMPARE(parser.feed(more.constData(), more.size()), qint64(0));
        QVERIFY(parser.hasFailed());
        // Capacity 0 shows the buffer was freed, not just cleared.
        QCOMPARE(parser.body().capacity(), 0);
        // A failed parser keeps refusing input.
        QCOMPARE(parser.feed(more.constData(), more.size()), qint64(0));
    }
};

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(tst_HttpResponseParser)
#include "tst_httpresponseparser.moc"
