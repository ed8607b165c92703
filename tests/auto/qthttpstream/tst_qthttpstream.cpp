#include "QtHttpClientWrapper.h"
#include "QtHttpReply.h"
#include "QtHttpRequest.h"
#include "QtHttpServer.h"
#include "QtHttpStream.h"
#include "RawTestClient.h"
#include "TestSupport.h"

#include <QPointer>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// A frame that tells its place and size: "F<seq>:<size>\n" and filler up
// to size bytes, so a broken or reordered frame is seen on arrival.
QByteArray makeFrame(int seq, int size)
{
    QByteArray frame = "F" + QByteArray::number(seq).rightJustified(8, '0') + ":"
        + QByteArray::number(size).rightJustified(8, '0') + "\n";
    frame.append(QByteArray(size - frame.size(), char('a' + seq % 26)));
    return frame;
}

// The sequence numbers of the whole frames in bytes, in order; false when
// something in it is not a whole frame.
bool splitFrames(const QByteArray &bytes, QList<int> *seqs)
{
    int pos = 0;
    while (pos < bytes.size()) {
        if (bytes.size() - pos < 19 || bytes.at(pos) != 'F' || bytes.at(pos + 9) != ':' || bytes.at(pos + 18) != '\n')
            return false;
        const int seq = bytes.mid(pos + 1, 8).toInt();
        const int size = bytes.mid(pos + 10, 8).toInt();
        if (size < 19 || pos + size > bytes.size() || bytes.mid(pos, size) != makeFrame(seq, size))
            return false;
        seqs->append(seq);
        pos += size;
    }
    return true;
}

bool increasing(const QList<int> &seqs)
{
    for (int i = 1; i < seqs.size(); ++i) {
        if (seqs.at(i) <= seqs.at(i - 1))
            return false;
    }
    return true;
}

} // namespace

class tst_QtHttpStream : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void takeoverStopsParsing();
    void fastReaderGetsEveryFrame();
    void framesSentFasterArriveWhole();
    void slowReaderGetsNewestFrame();
    void sharedFrameNotCopied();
    void rawDataKeepsOrderBehindWaitingFrame();
    void sendFrameOnlyWhileStreaming();
    void sendFrameInsideHandler();

private:
    bool startServer();
    // A client of the server, taken over as a stream; null on failure.
    QtHttpClientWrapper *openStream(RawTestClient &client, int receiveBuffer = 0);
    // Sends the frame when the stream has nothing unsent, as a live source
    // paced by a fast reader would.
    void pumpUntilDrained(QtHttpClientWrapper *stream, RawTestClient *client);

    QtHttpServer *m_server = nullptr;
    quint16 m_port = 0;
    QList<QPointer<QtHttpClientWrapper>> m_streams;
    QList<QPointer<QtHttpRequest>> m_requests;
    int m_requestsSeen = 0;
};

void tst_QtHttpStream::init()
{
    m_server = new QtHttpServer;
    m_streams.clear();
    m_requests.clear();
    m_requestsSeen = 0;
    connect(m_server, &QtHttpServer::requestNeedsReply, this, [this](QtHttpRequest *request, QtHttpReply *reply) {
        ++m_requestsSeen;
        if (request->url().path() == QLatin1String("/stream")) {
            reply->setUseBoundary(true);
            m_streams.append(request->client());
            m_requests.append(request);
        } else {
            reply->appendRawData("plain");
        }
    });
}

void tst_QtHttpStream::cleanup()
{
    delete m_server;
    m_server = nullptr;
}

bool tst_QtHttpStream::startServer()
{
    QSignalSpy started(m_server, &QtHttpServer::started);
    m_server->start();
    if (started.count() != 1)
        return false;
    m_port = started.at(0).at(0).value<quint16>();
    return m_port != 0;
}

QtHttpClientWrapper *tst_QtHttpStream::openStream(RawTestClient &client, int receiveBuffer)
{
    const int before = m_streams.size();
    if (!client.connectTo(m_port, receiveBuffer) || !client.send("GET /stream HTTP/1.1\r\n\r\n"))
        return nullptr;
    if (!TestSupport::waitUntil([&] { return m_streams.size() > before; }))
        return nullptr;
    return m_streams.last();
}

void tst_QtHttpStream::pumpUntilDrained(QtHttpClientWrapper *stream, RawTestClient *client)
{
    TestSupport::waitUntil([&] {
        client->readAvailable();
        return !stream || stream->queuedBytes() == 0;
    });
}

void tst_QtHttpStream::takeoverStopsParsing()
{
    QVERIFY(startServer());
    RawTestClient client;
    QVERIFY(client.connectTo(m_port));
    // A second request pipelined right behind the one taken over.
    QVERIFY(client.send("GET /stream HTTP/1.1\r\n\r\nGET /plain HTTP/1.1\r\n\r\n"));
    QTRY_COMPARE(m_streams.size(), 1);
    QPointer<QtHttpClientWrapper> stream = m_streams.first();
    QVERIFY(stream && stream->isStreaming());

    // Whatever arrives later is not read as requests either, and it is
    // drained: far more than kernel buffers hold goes through.
    const QByteArray more = QByteArray("GET /plain HTTP/1.1\r\n\r\n").repeated(1000);
    QVERIFY(client.send(more));
    QVERIFY(client.send(QByteArray(16 * 1024 * 1024, 'x'), 30000));
    QVERIFY(client.send(more));

    const QByteArray frame = makeFrame(1, 1000);
    TestSupport::waitUntil([&] { return false; }, 200);
    stream->sendFrame(frame);
    QVERIFY(client.waitForBytes(frame.size()));
    TestSupport::waitUntil([&] { return false; }, 100);
    client.readAvailable();
    // Only the stream's own bytes: no reply landed in it.
    QCOMPARE(client.received(), frame);
    QCOMPARE(m_requestsSeen, 1);
    QVERIFY(stream);
    QCOMPARE(stream->framesSent(), quint64(1));
    // The request of the takeover is still there for the application.
    QVERIFY(m_requests.first());
    QCOMPARE(m_requests.first()->url().path(), QStringLiteral("/stream"));

    client.close();
    QTRY_VERIFY(!m_requests.first());
    QTRY_VERIFY(!stream);
}

void tst_QtHttpStream::fastReaderGetsEveryFrame()
{
    QVERIFY(startServer());
    RawTestClient client;
    QPointer<QtHttpClientWrapper> stream = openStream(client);
    QVERIFY(stream);
    QByteArray expected;
    const int count = 100;
    for (int seq = 0; seq < count; ++seq) {
        // Sizes around what the kernel takes in one go, so that some frames
        // leave in pieces.
        const QByteArray frame = makeFrame(seq, 1000 + seq * 7919 % 400000);
        expected += frame;
        stream->sendFrame(frame);
        pumpUntilDrained(stream, &client);
        QVERIFY(stream);
    }
    QVERIFY(client.waitForBytes(expected.size(), 10000));
    QCOMPARE(client.received().size(), expected.size());
    QVERIFY(client.received() == expected);
    QCOMPARE(stream->framesSent(), quint64(count));
    QCOMPARE(stream->framesSkipped(), quint64(0));
}

void tst_QtHttpStream::framesSentFasterArriveWhole()
{
    QVERIFY(startServer());
    RawTestClient client;
    QPointer<QtHttpClientWrapper> stream = openStream(client);
    QVERIFY(stream);
    // A source faster than the socket: each new frame is offered while the
    // previous one may still be leaving.
    const int count = 300;
    for (int seq = 0; seq < count; ++seq) {
        stream->sendFrame(makeFrame(seq, 200 * 1024));
        QCoreApplication::processEvents();
        client.readAvailable();
        QVERIFY(stream);
    }
    pumpUntilDrained(stream, &client);
    QVERIFY(client.waitForBytes(int(stream->framesSent()) * 200 * 1024, 10000));
    QList<int> seqs;
    QVERIFY(splitFrames(client.received(), &seqs));
    QVERIFY(increasing(seqs));
    QCOMPARE(quint64(seqs.size()), stream->framesSent());
    QCOMPARE(stream->framesSent() + stream->framesSkipped(), quint64(count));
    // The newest frame is never the one left out.
    QCOMPARE(seqs.last(), count - 1);
}

void tst_QtHttpStream::slowReaderGetsNewestFrame()
{
    QVERIFY(startServer());
    RawTestClient client;
    QPointer<QtHttpClientWrapper> stream = openStream(client, 4096);
    QVERIFY(stream);
    const int frameSize = 256 * 1024;
    const int count = 60;
    qint64 maxQueued = 0;
    for (int seq = 0; seq < count; ++seq) {
        stream->sendFrame(makeFrame(seq, frameSize));
        maxQueued = qMax(maxQueued, stream->queuedBytes());
        // The socket gets its chance to write; the client reads nothing.
        TestSupport::waitUntil([] { return false; }, 10);
        maxQueued = qMax(maxQueued, stream->queuedBytes());
        QVERIFY(stream);
        // One frame being written (its rest in the socket), one waiting.
        QVERIFY2(stream->bytesToWrite() <= frameSize, QByteArray::number(stream->bytesToWrite()));
    }
    QVERIFY(stream->framesSkipped() > 0);
    QVERIFY(stream->stream()->hasWaitingFrame());
    QVERIFY2(maxQueued <= 2 * frameSize, QByteArray::number(maxQueued));
    QCOMPARE(stream->framesSent() + stream->framesSkipped() + 1, quint64(count));

    // Reading again, the client gets what was in flight and then the newest
    // frame, never the ones skipped in between.
    pumpUntilDrained(stream, &client);
    QVERIFY(!stream->stream()->hasWaitingFrame());
    QVERIFY(client.waitForBytes(int(stream->framesSent()) * frameSize, 10000));
    QList<int> seqs;
    QVERIFY(splitFrames(client.received(), &seqs));
    QVERIFY(increasing(seqs));
    QCOMPARE(seqs.last(), count - 1);
    QCOMPARE(quint64(seqs.size()), stream->framesSent());
    QCOMPARE(stream->framesSent() + stream->framesSkipped(), quint64(count));
    QVERIFY(seqs.size() < count / 2);
}

void tst_QtHttpStream::sharedFrameNotCopied()
{
    QVERIFY(startServer());
    const int viewers = 8;
    std::vector<std::unique_ptr<RawTestClient>> clients;
    QList<QPointer<QtHttpClientWrapper>> streams;
    for (int i = 0; i < viewers; ++i) {
        clients.push_back(std::make_unique<RawTestClient>());
        streams.append(openStream(*clients.back(), 4096));
        QVERIFY(streams.last());
    }
    const int frameSize = 512 * 1024;
    QByteArray last;
    for (int seq = 0; seq < 20; ++seq) {
        last = makeFrame(seq, frameSize);
        for (const QPointer<QtHttpClientWrapper> &stream : qAsConst(streams))
            stream->sendFrame(last);
        TestSupport::waitUntil([] { return false; }, 10);
    }
    qint64 queued = 0;
    for (const QPointer<QtHttpClientWrapper> &stream : qAsConst(streams)) {
        QVERIFY(stream);
        // Every slow viewer waits on the caller's own bytes, not a copy.
        QVERIFY(stream->stream()->hasWaitingFrame());
        QCOMPARE(stream->stream()->waitingFrame().constData(), last.constData());
        queued += stream->queuedBytes();
    }
    // Per viewer at most one frame in flight and one waiting.
    QVERIFY2(queued <= qint64(viewers) * 2 * frameSize, QByteArray::number(queued));
}

void tst_QtHttpStream::rawDataKeepsOrderBehindWaitingFrame()
{
    QVERIFY(startServer());
    RawTestClient client;
    QPointer<QtHttpClientWrapper> stream = openStream(client, 4096);
    QVERIFY(stream);
    const int frameSize = 256 * 1024;
    int seq = 0;
    while (!stream->stream()->hasWaitingFrame() && seq < 100) {
        stream->sendFrame(makeFrame(seq++, frameSize));
        TestSupport::waitUntil([] { return false; }, 5);
    }
    QVERIFY(stream->stream()->hasWaitingFrame());
    // Bytes written after a frame go out after it.
    stream->sendRawData("tail");
    QVERIFY(!stream->stream()->hasWaitingFrame());
    QCOMPARE(stream->framesSent(), quint64(seq));
    QVERIFY(client.waitForBytes(seq * frameSize + 4, 20000));
    QVERIFY(client.received().endsWith("tail"));
    QList<int> seqs;
    QVERIFY(splitFrames(client.received().chopped(4), &seqs));
    QCOMPARE(seqs.size(), seq);
    QCOMPARE(seqs.last(), seq - 1);
}

void tst_QtHttpStream::sendFrameOnlyWhileStreaming()
{
    QVERIFY(startServer());
    // An ordinary keep-alive connection is not a stream.
    QPointer<QtHttpClientWrapper> plain;
    QSignalSpy connected(m_server, &QtHttpServer::clientConnected);
    connect(m_server, &QtHttpServer::requestNeedsReply, this,
            [&](QtHttpRequest *request, QtHttpReply *) { plain = request->client(); });
    RawTestClient client;
    QVERIFY(client.connectTo(m_port));
    QVERIFY(client.send("GET /plain HTTP/1.1\r\n\r\n"));
    QVERIFY(client.waitForBytes(10));
    QVERIFY(TestSupport::waitUntil([&] { return client.readAvailable() && client.received().endsWith("plain\r\n"); }));
    QVERIFY(plain);
    client.received().clear();
    plain->sendFrame("frame");
    QCOMPARE(plain->framesSent(), quint64(0));
    QVERIFY(!plain->stream());
    // Nothing reached the client.
    QVERIFY(client.send("GET /plain HTTP/1.1\r\n\r\n"));
    QVERIFY(TestSupport::waitUntil([&] { return client.readAvailable() && client.received().endsWith("plain\r\n"); }));
    QVERIFY(client.received().startsWith("HTTP/1.1 200 OK.\r\n"));

    // A stream whose peer has gone takes no more frames.
    RawTestClient viewer;
    QPointer<QtHttpClientWrapper> stream = openStream(viewer);
    QVERIFY(stream);
    stream->sendFrame("one");
    QCOMPARE(stream->framesSent(), quint64(1));
    quint64 sentAfterClose = 99;
    connect(m_server, &QtHttpServer::clientDisconnected, this, [&](const QString &guid) {
        if (stream && guid == stream->guid()) {
            stream->sendFrame("two");
            sentAfterClose = stream->framesSent();
        }
    });
    viewer.close();
    QTRY_COMPARE(sentAfterClose, quint64(1));
    QTRY_VERIFY(!stream);
}

void tst_QtHttpStream::sendFrameInsideHandler()
{
    // The first frame may go out from the handler that takes over.
    connect(m_server, &QtHttpServer::requestNeedsReply, this, [](QtHttpRequest *request, QtHttpReply *reply) {
        if (request->url().path() == QLatin1String("/stream"))
            request->client()->sendFrame(makeFrame(0, 100));
        Q_UNUSED(reply)
    });
    QVERIFY(startServer());
    RawTestClient client;
    QPointer<QtHttpClientWrapper> stream = openStream(client);
    QVERIFY(stream);
    QVERIFY(client.waitForBytes(100));
    QCOMPARE(client.received(), makeFrame(0, 100));
    QCOMPARE(stream->framesSent(), quint64(1));
}

QTEST_GUILESS_MAIN(tst_QtHttpStream)
#include "tst_qthttpstream.moc"
