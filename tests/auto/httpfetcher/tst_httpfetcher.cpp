/*
 * Tests HTTPFetcher against local peers. Peer answers each request head with a fixed reply, or
 * with none, and records heads and sockets. HostileDvr streams replies meant to make the client
 * hold memory, and MemoryWatch reads this process's resident size from /proc. The tests cover
 * request headers, data reset between fetches, failures ending in one error signal with nothing
 * pending and the fetcher still usable, connection reuse, unfollowed redirects and abort.
 * hostileDvrsAreBounded polls four hostile peers at once and checks peak and remaining memory
 * against bounds taken from the body limit.
 */
#include "HTTPFetcher.h"

#include "TestSupport.h"

#include <algorithm>

#include <QHostAddress>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <malloc.h>
#include <zlib.h>

#if defined(__SANITIZE_ADDRESS__)
// Set when building with AddressSanitizer, detected by GCC's macro or Clang's __has_feature; it
// turns off the memory bounds.
#define KORVA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVA_ASAN 1
#endif
#endif

// A one-route peer on 127.0.0.1: records each request's head and answers
// with a canned reply, or never answers at all.
class Peer : public QObject
{
    Q_OBJECT
public:
    // All connections share one buffer. A complete head is stored and the buffer cleared, so
    // anything after the blank line in the same read is discarded. An empty reply makes a peer
    // that reads requests but never answers.
    Peer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                sockets.append(socket);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                    m_buffer += socket->readAll();
                    const int end = m_buffer.indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    heads.append(m_buffer.left(end));
                    m_buffer.clear();
                    if (!reply.isEmpty())
                        socket->write(reply);
                });
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/snapshot0.jpg").arg(m_server.serverPort()); }
    QByteArray header(int request, const QByteArray &name) const
    {
        // The name is matched case-insensitively, the first match wins and its value is trimmed. A
        // missing header gives an empty value, which is why hasHeader exists.
        for (const QByteArray &line : heads.value(request).split('\n')) {
            const int colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
    bool hasHeader(int request, const QByteArray &name) const
    {
        // Matching after a '\n' means only header lines count, never the request line.
        return heads.value(request).toLower().contains("\n" + name.toLower() + ":");
    }

    static QByteArray ok(const QByteArray &body)
    {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }

    // Closes every connection it holds, as a DVR does with idle ones.
    void closeAll()
    {
        for (QTcpSocket *socket : qAsConst(sockets))
            socket->disconnectFromHost();
    }

    QList<QByteArray> heads;
    // QPointer entries turn null once a socket is deleted, which keepAlive checks.
    QList<QPointer<QTcpSocket>> sockets;
    QByteArray reply = ok("jpeg");

private:
    QTcpServer m_server;
    QByteArray m_buffer;
};

// A DVR that tries to make its poller hold memory: every reply is fed in
// 64 KiB pieces while less than 128 KiB waits unsent, so that what the
// process holds is the poller's doing, not this peer's.
class HostileDvr : public QObject
{
    Q_OBJECT
public:
    enum Mode { GzipBomb, EndlessChunked, HugeLength, Oversized };
    // 64 KiB per write, with at most two pieces (128 KiB) allowed to wait unsent.
    static constexpr qint64 Piece = 64 * 1024;
    // Nobody sends more than this, whatever the poller does.
    static constexpr qint64 Cap = qint64(512) * 1024 * 1024;

    // The "sent" property is -1 until the response head has been written; readyRead starts a reply
    // and bytesWritten keeps feeding it.
    HostileDvr(Mode mode, qint64 announced, const QByteArray &bomb)
        : m_mode(mode), m_announced(announced), m_bomb(bomb)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                socket->setProperty("sent", qint64(-1));
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onRequest(socket); });
                connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { feed(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/snapshot0.jpg").arg(m_server.serverPort()); }

private:
    // Only the first complete head on a socket gets a reply; later requests are ignored once
    // "sent" is 0 or more. GzipBomb announces the compressed size, and the other sized modes
    // announce m_announced.
    void onRequest(QTcpSocket *socket)
    {
        m_heads[socket] += socket->readAll();
        if (!m_heads[socket].contains("\r\n\r\n") || socket->property("sent").toLongLong() >= 0)
            return;
        QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n";
        switch (m_mode) {
        case GzipBomb:
            head += "Content-Encoding: gzip\r\nContent-Length: " + QByteArray::number(m_bomb.size()) + "\r\n";
            break;
        case EndlessChunked:
            head += "Transfer-Encoding: chunked\r\n";
            break;
        case HugeLength:
        case Oversized:
            head += "Content-Length: " + QByteArray::number(m_announced) + "\r\n";
            break;
        }
        socket->write(head + "\r\n");
        socket->setProperty("sent", qint64(0));
        feed(socket);
    }

    // The total is the bomb's size, Cap for the chunked mode, or the announced length capped at
    // Cap. For Oversized, Limit + 1 means 64 full pieces and then one 1-byte piece. Each chunk
    // starts with its size in hex, so a full piece is "10000".
    void feed(QTcpSocket *socket)
    {
        qint64 sent = socket->property("sent").toLongLong();
        if (sent < 0)
            return;
        const qint64 total = m_mode == GzipBomb ? m_bomb.size() : m_mode == EndlessChunked ? Cap : qMin(m_announced, Cap);
        while (socket->bytesToWrite() < 2 * Piece && sent < total) {
            const qint64 size = qMin(Piece, total - sent);
            if (m_mode == GzipBomb) {
                socket->write(m_bomb.mid(int(sent), int(size)));
            } else {
                const QByteArray piece(int(size), '\xff');
                if (m_mode == EndlessChunked)
                    socket->write(QByteArray::number(size, 16) + "\r\n" + piece + "\r\n");
                else
                    socket->write(piece);
            }
            sent += size;
        }
        socket->setProperty("sent", sent);
        // If bytes are still queued, a later bytesWritten calls feed again and closes the socket
        // then.
        if (sent >= total && socket->bytesToWrite() == 0)
            socket->disconnectFromHost();
    }

    Mode m_mode;
    qint64 m_announced;
    QByteArray m_bomb;
    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_heads;
};

// Resident memory of this process, and the peak since the last reset, in
// bytes; the peak is taken from the kernel where it can be reset, and from
// frequent samples otherwise.
class MemoryWatch : public QObject
{
public:
    // malloc_trim returns freed heap to the system before the baseline is taken. Writing "5" to
    // clear_refs resets the kernel's VmHWM peak to the current size. If that fails, the peak
    // relies on samples taken every 2 ms.
    MemoryWatch()
    {
        malloc_trim(0);
        baseline = field("VmRSS:");
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        m_kernelPeak = clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
        m_sampled = baseline;
        m_timer.callOnTimeout([this] { m_sampled = qMax(m_sampled, field("VmRSS:")); });
        m_timer.start(2);
    }
    // VmHWM is used only after a successful reset, because otherwise it may hold a peak from
    // before this watch.
    qint64 peak() const { return qMax(m_sampled, m_kernelPeak ? field("VmHWM:") : 0); }
    static qint64 now()
    {
        malloc_trim(0);
        return field("VmRSS:");
    }
    // Reads the named line of /proc/self/status, given in kB, and returns bytes. It returns 0 when
    // the file or the field is missing.
    static qint64 field(const QByteArray &name)
    {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly))
            return 0;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith(name))
                return line.mid(name.size()).trimmed().split(' ').value(0).toLongLong() * 1024;
        }
        return 0;
    }

    qint64 baseline = 0;

private:
    QTimer m_timer;
    qint64 m_sampled = 0;
    bool m_kernelPeak = false;
};

// A gzip stream that inflates to `size` zero bytes.
static QByteArray gzipBomb(qint64 size)
{
    // windowBits 15 + 16 selects the gzip wrapper. A 1 MiB zero buffer is fed until adding one
    // more would exceed size, and then the stream is finished with no input. For 2^30, 1024
    // buffers are fed, since 1023 MiB + 1 MiB is not more than 1 GiB, and the pass at 1024 MiB
    // only finishes. Sizes that are not whole MiB round down.
    z_stream stream{};
    deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    const QByteArray zeros(1024 * 1024, '\0');
    QByteArray out;
    char buffer[64 * 1024];
    for (qint64 done = 0; done <= size; done += zeros.size()) {
        const bool last = done + zeros.size() > size;
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.constData()));
        stream.avail_in = last ? 0 : uInt(zeros.size());
        // Output is drained until deflate leaves room in the buffer, which means it has nothing
        // more to write for this input.
        do {
            stream.next_out = reinterpret_cast<Bytef *>(buffer);
            stream.avail_out = sizeof buffer;
            deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buffer, int(sizeof buffer - stream.avail_out));
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return out;
}

// Limit is the body size given to every fetcher in hostileDvrsAreBounded, and one of the hostile
// peers sends exactly one byte more.
class tst_HTTPFetcher : public QObject
{
    Q_OBJECT
    static constexpr qint64 Limit = 4 * 1024 * 1024;
private slots:
    // A Basic Authorization header is sent whenever user or password is non-empty, with an empty
    // part kept around the colon. With both empty, no header is sent at all.
    void credentials_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QByteArray>("authorization");  // empty: no header at all
        QTest::newRow("both") << "admin" << "secret" << QByteArray("Basic " + QByteArray("admin:secret").toBase64());
        QTest::newRow("user only") << "admin" << "" << QByteArray("Basic " + QByteArray("admin:").toBase64());
        QTest::newRow("password only") << "" << "secret" << QByteArray("Basic " + QByteArray(":secret").toBase64());
        QTest::newRow("none") << "" << "" << QByteArray();
    }
    void credentials()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QByteArray, authorization);
        Peer peer;
        HTTPFetcher fetcher;
        fetcher.setCredentials(user, password);
        fetcher.setUrl(peer.url());
        QSignalSpy fetched(&fetcher, &HTTPFetcher::fetched);
        fetcher.fetch();
        QVERIFY(fetched.wait(5000));
        QCOMPARE(peer.heads.size(), 1);
        QCOMPARE(peer.hasHeader(0, "Authorization"), !authorization.isEmpty());
        QCOMPARE(peer.header(0, "Authorization"), authorization);
        QCOMPARE(peer.header(0, "Cache-Control"), QByteArray("no-cache"));
        QCOMPARE(peer.header(0, "Accept-Encoding"), QByteArray("identity"));
        // The Host header must be host:port, the section between the second and third '/' of the
        // URL.
        QCOMPARE(peer.header(0, "Host"), peer.url().section('/', 2, 2).toLatin1());
        QVERIFY(peer.heads.at(0).startsWith("GET /snapshot0.jpg HTTP/1.1"));
        QCOMPARE(fetcher.data(), QByteArray("jpeg"));
    }

    // data() is cleared as soon as fetch() starts, before the new reply arrives, so stale bytes
    // are never read as the new result.
    void secondFetchStartsEmpty()
    {
        Peer peer;
        HTTPFetcher fetcher;
        fetcher.setUrl(peer.url());
        QSignalSpy fetched(&fetcher, &HTTPFetcher::fetched);
        fetcher.fetch();
        QVERIFY(fetched.wait(5000));
        peer.reply = Peer::ok("second");
        fetcher.fetch();
        QVERIFY(fetcher.data().isEmpty());
        QVERIFY(fetched.wait(5000));
        QCOMPARE(fetcher.data(), QByteArray("second"));
        QCOMPARE(fetcher.pendingCount(), 0);
    }

    // Each row must end in exactly one error signal. Chunk size "800" is hex for 2048, twice
    // maxBody. 1073741824 is 1 GiB, announced and never sent. The gzip row fits the limit but must
    // still fail. A non-HTTP greeting, and a body stalled at 3 of 10 bytes, complete the list.
    void failures_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<qint64>("maxBody");
        QTest::newRow("401") << QByteArray("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n") << 10000 << qint64(1024);
        QTest::newRow("500") << QByteArray("HTTP/1.1 500 Oops\r\nContent-Length: 3\r\n\r\nbad") << 10000 << qint64(1024);
        // Accepts, reads the request, never answers.
        QTest::newRow("silent peer") << QByteArray() << 300 << qint64(1024);
        QTest::newRow("body too large") << Peer::ok(QByteArray(4096, 'x')) << 10000 << qint64(1024);
        // Announced too large and never sent: refused on the headers alone.
        QTest::newRow("announced too large") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n")
                                             << 10000 << qint64(1024);
        QTest::newRow("chunked too large")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + QByteArray(2048, 'x') + "\r\n")
            << 10000 << qint64(1024);
        QTest::newRow("gzip body") << QByteArray("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd")
                                   << 10000 << qint64(1024);
        QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n\r\n") << 10000 << qint64(1024);
        // Half a body, then nothing: the time-out ends it.
        QTest::newRow("stalled body") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc") << 300
                                      << qint64(1024);
    }
    void failures()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, timeout);
        QFETCH(qint64, maxBody);
        Peer peer;
        peer.reply = reply;
        HTTPFetcher fetcher;
        fetcher.setUrl(peer.url());
        fetcher.setTransferTimeout(timeout);
        fetcher.setMaxBodySize(maxBody);
        QSignalSpy fetched(&fetcher, &HTTPFetcher::fetched);
        QSignalSpy failed(&fetcher, &HTTPFetcher::error);
        fetcher.fetch();
        QVERIFY(failed.wait(5000));
        QCOMPARE(failed.size(), 1);
        QVERIFY(!failed.at(0).at(0).toString().isEmpty());
        QCOMPARE(fetched.size(), 0);
        QCOMPARE(fetcher.pendingCount(), 0);
        // A failed fetch must not keep more than maxBody bytes of what arrived.
        QVERIFY(fetcher.data().size() <= maxBody);

        // Still usable afterwards.
        peer.reply = Peer::ok("fine");
        fetcher.fetch();
        QVERIFY(fetched.wait(5000));
        QCOMPARE(fetcher.data(), QByteArray("fine"));
    }

    void hostileDvrsAreBounded_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<qint64>("announced");
        QTest::newRow("gzip bomb, 1 GiB inflated") << int(HostileDvr::GzipBomb) << qint64(0);
        QTest::newRow("endless chunked body") << int(HostileDvr::EndlessChunked) << qint64(0);
        QTest::newRow("Content-Length of 1 GiB") << int(HostileDvr::HugeLength) << (qint64(1) << 30);
        QTest::newRow("pictures just over the limit") << int(HostileDvr::Oversized) << Limit + 1;
    }
    // Four channels polling hostile DVRs at once: none may raise the
    // process's memory by more than the body limit plus 2 MiB, and all of it
    // is given back once the fetches have failed.
    void hostileDvrsAreBounded()
    {
        // The bomb is static, so the 1 GiB stream is compressed once for all rows.
        QFETCH(int, mode);
        QFETCH(qint64, announced);
        static const QByteArray bomb = gzipBomb(qint64(1) << 30);
        HostileDvr hostile(HostileDvr::Mode(mode), announced, bomb);
        Peer normal;
        constexpr int Channels = 4;
        QList<HTTPFetcher *> fetchers;
        for (int i = 0; i < Channels; ++i) {
            auto *fetcher = new HTTPFetcher(this);
            fetcher->setMaxBodySize(Limit);
            // One good fetch first: whatever the fetcher keeps between
            // fetches is part of the baseline.
            fetcher->setUrl(normal.url());
            QSignalSpy fetched(fetcher, &HTTPFetcher::fetched);
            fetcher->fetch();
            // The good fetch comes before MemoryWatch is created, so whatever a fetcher keeps
            // after one fetch is inside the baseline.
            QVERIFY(fetched.wait(5000));
            fetcher->setUrl(hostile.url());
            fetchers.append(fetcher);
        }

        MemoryWatch memory;
        QList<QSharedPointer<QSignalSpy>> failed;
        for (HTTPFetcher *fetcher : qAsConst(fetchers)) {
            failed.append(QSharedPointer<QSignalSpy>::create(fetcher, &HTTPFetcher::error));
            fetcher->fetch();
        }
        QVERIFY(TestSupport::waitUntil([&] {
            return std::all_of(failed.begin(), failed.end(), [](const auto &spy) { return spy->size() == 1; });
        }, 60000));
        const qint64 peak = memory.peak();
        for (HTTPFetcher *fetcher : qAsConst(fetchers)) {
            QCOMPARE(fetcher->pendingCount(), 0);
            // Capacity 0, not just size 0: the body buffer must be released, not only emptied.
            QCOMPARE(fetcher->data().capacity(), 0);
        }
        // Replies and their buffers go with the deferred deletions.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const qint64 after = MemoryWatch::now();
        qDeleteAll(fetchers);
#ifdef KORVA_ASAN
        // The sanitizer's quarantine keeps freed memory resident.
        Q_UNUSED(peak)
        Q_UNUSED(after)
#else
        const qint64 bound = Channels * (Limit + 2 * 1024 * 1024);
        // With four channels the bound is 4 × (4 MiB + 2 MiB) = 24 MiB above the baseline.
        // Afterwards at most 1 MiB may remain.
        QVERIFY2(peak - memory.baseline <= bound,
                 qPrintable(QStringLiteral("peak %1 KiB above the baseline, bound %2 KiB")
                                .arg((peak - memory.baseline) / 1024).arg(bound / 1024)));
        QVERIFY2(after - memory.baseline <= 1024 * 1024,
                 qPrintable(QStringLiteral("%1 KiB kept after the fetches").arg((after - memory.baseline) / 1024)));
#endif
    }

    // One connection carries fetch after fetch; one the DVR closed while
    // idle is replaced without an error.
    void keepAlive()
    {
        // Three fetches must share one socket. After the peer closes it, the fourth fetch opens a
        // second socket without an error. With "Connection: close", fetch 5 still uses socket 2
        // but closes it, so fetch 6 opens socket 3.
        Peer peer;
        HTTPFetcher fetcher;
        fetcher.setUrl(peer.url());
        QSignalSpy fetched(&fetcher, &HTTPFetcher::fetched);
        QSignalSpy failed(&fetcher, &HTTPFetcher::error);
        for (int i = 1; i <= 3; ++i) {
            fetcher.fetch();
            QVERIFY(TestSupport::waitUntil([&] { return fetched.size() == i; }, 5000));
        }
        QCOMPARE(peer.heads.size(), 3);
        QCOMPARE(peer.sockets.size(), 1);

        peer.closeAll();
        // The first socket counts as closed once it is deleted (null pointer) or unconnected.
        QVERIFY(TestSupport::waitUntil([&] { return peer.sockets.first().isNull() || peer.sockets.first()->state() == QAbstractSocket::UnconnectedState; }, 5000));
        fetcher.fetch();
        QVERIFY(TestSupport::waitUntil([&] { return fetched.size() == 4; }, 5000));
        QCOMPARE(failed.size(), 0);
        QCOMPARE(peer.sockets.size(), 2);
        QCOMPARE(fetcher.data(), QByteArray("jpeg"));

        // "Connection: close" from the DVR: a new connection next time.
        peer.reply = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\njpeg";
        for (int i = 5; i <= 6; ++i) {
            fetcher.fetch();
            QVERIFY(TestSupport::waitUntil([&] { return fetched.size() == i; }, 5000));
        }
        QCOMPARE(peer.sockets.size(), 3);
        QCOMPARE(failed.size(), 0);
    }

    // A redirect is not followed: it is fetched as it is, with its status,
    // and the consumer decides.
    void redirectIsNotFollowed()
    {
        // statusCode reports 302, and data holds the redirect's own body. After 50 ms the peer has
        // still seen only one request.
        Peer peer;
        peer.reply = "HTTP/1.1 302 Found\r\nLocation: /login.htm\r\nContent-Length: 5\r\n\r\nlogin";
        HTTPFetcher fetcher;
        fetcher.setUrl(peer.url());
        QSignalSpy fetched(&fetcher, &HTTPFetcher::fetched);
        fetcher.fetch();
        QVERIFY(fetched.wait(5000));
        QCOMPARE(fetcher.statusCode(), 302);
        QCOMPARE(fetcher.data(), QByteArray("login"));
        QTest::qWait(50);
        QCOMPARE(peer.heads.size(), 1);
    }

    void refusedConnection()
    {
        HTTPFetcher fetcher;
        // Nothing listens on the chosen port, so the connection is refused and one error is
        // emitted.
        fetcher.setUrl(QStringLiteral("http://127.0.0.1:%1/alarm.htm").arg(TestSupport::freePort()));
        QSignalSpy failed(&fetcher, &HTTPFetcher::error);
        fetcher.fetch();
        QVERIFY(failed.wait(5000));
        QCOMPARE(failed.size(), 1);
    }

    // abort with nothing pending emits nothing. With one pending reply it emits exactly one error
    // at once, clears pending, and nothing follows later.
    void abortEmitsOncePerPendingReply()
    {
        HTTPFetcher idle;
        QSignalSpy idleFailed(&idle, &HTTPFetcher::error);
        idle.abort();
        QCOMPARE(idleFailed.size(), 0);

        Peer peer;
        peer.reply.clear();
        HTTPFetcher fetcher;
        fetcher.setUrl(peer.url());
        QSignalSpy failed(&fetcher, &HTTPFetcher::error);
        fetcher.fetch();
        QVERIFY(TestSupport::waitUntil([&] { return peer.heads.size() == 1; }, 5000));
        fetcher.abort();
        QCOMPARE(failed.size(), 1);
        QCOMPARE(fetcher.pendingCount(), 0);
        QTest::qWait(50);
        QCOMPARE(failed.size(), 1);
    }
};

// A QCoreApplication with an event loop is enough for the sockets, timers and signal spies.
QTEST_GUILESS_MAIN(tst_HTTPFetcher)
#include "tst_httpfetcher.moc"
