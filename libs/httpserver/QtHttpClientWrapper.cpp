#include "QtHttpClientWrapper.h"

#include "QtHttpHeader.h"
#include "QtHttpReply.h"
#include "QtHttpRequest.h"
#include "QtHttpServer.h"
#include "QtHttpStream.h"

#include <QCryptographicHash>
#include <QScopedValueRollback>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimerEvent>
#include <QUrl>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

namespace {

QByteArray errorBody(int statusCode)
{
    switch (statusCode) {
    case QtHttpReply::RequestHeaderFieldsTooLarge:
        return QByteArrayLiteral("<h1>Request Header Fields Too Large !</h1>");
    case QtHttpReply::PayloadTooLarge:
        return QByteArrayLiteral("<h1>Payload Too Large !</h1>");
    case QtHttpReply::NotImplemented:
        return QByteArrayLiteral("<h1>Not Implemented (Transfer-Encoding) !</h1>");
    default:
        return QByteArrayLiteral("<h1>Bad Request (HTTP parsing error) !</h1>");
    }
}

} // namespace

QtHttpClientWrapper::QtHttpClientWrapper(QTcpSocket *socket, QtHttpServer *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_writer(socket)
    , m_server(parent)
    , m_requestTimeout(parent ? parent->requestTimeout() : QtHttpServer::DefaultRequestTimeout)
    , m_idleTimeout(parent ? parent->idleTimeout() : QtHttpServer::DefaultIdleTimeout)
    , m_writeStallTimeout(parent ? parent->writeStallTimeout() : QtHttpServer::DefaultWriteStallTimeout)
{
    if (!m_socket)
        return;
    // Bounded: a peer sending faster than we parse waits in the kernel.
    m_socket->setReadBufferSize(ReadBufferSize);
    m_writer.setWriteObserver([this] { watchWriteProgress(); });
    connect(m_socket, &QTcpSocket::readyRead, this, &QtHttpClientWrapper::onClientDataReceived);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &QtHttpClientWrapper::onBytesWritten);
    if (auto *ssl = qobject_cast<QSslSocket *>(m_socket.data())) {
        // A peer that opens a connection and never completes the handshake
        // holds it for nothing.
        connect(ssl, &QSslSocket::encrypted, this, &QtHttpClientWrapper::onEncrypted);
        connect(ssl, &QSslSocket::encryptedBytesWritten, this, &QtHttpClientWrapper::onBytesWritten);
        armTimer(HandshakeTimer, parent ? parent->handshakeTimeout() : QtHttpServer::DefaultHandshakeTimeout);
    } else {
        armTimer(IdleTimer, m_idleTimeout);
    }
}

QtHttpClientWrapper::~QtHttpClientWrapper()
{
    if (m_socket)
        m_socket->disconnect(this);
    delete m_stream;
    delete m_streamRequest.data();
    delete m_currentRequest;
}

bool QtHttpClientWrapper::isConnected() const
{
    return m_socket && !m_closing && m_socket->state() == QAbstractSocket::ConnectedState;
}

QString QtHttpClientWrapper::guid() const
{
    if (m_guid.isEmpty()) {
        const QByteArray identity = QByteArray::number(quint64(quintptr(this)));
        m_guid = QString::fromLatin1(QCryptographicHash::hash(identity, QCryptographicHash::Md5).toHex());
    }
    return m_guid;
}

qint64 QtHttpClientWrapper::bytesToWrite() const
{
    return m_writer.bytesToWrite();
}

qint64 QtHttpClientWrapper::queuedBytes() const
{
    qint64 queued = m_writer.bytesToWrite();
    if (m_stream && m_stream->hasWaitingFrame())
        queued += m_stream->waitingFrame().size();
    return queued;
}

quint64 QtHttpClientWrapper::framesSent() const
{
    return m_stream ? m_stream->framesSent() : 0;
}

quint64 QtHttpClientWrapper::framesSkipped() const
{
    return m_stream ? m_stream->framesSkipped() : 0;
}

void QtHttpClientWrapper::setIdleTimeout(int msec)
{
    m_idleTimeout = msec;
    if (m_timerKind == IdleTimer)
        armTimer(IdleTimer, m_idleTimeout);
}

void QtHttpClientWrapper::sendRawData(const QByteArray &data)
{
    // A frame the application sent before these bytes goes out before them.
    if (m_stream)
        m_stream->flushWaiting();
    write(data);
}

bool QtHttpClientWrapper::boundaryRequested() const
{
    return m_streaming || (m_replyInHandler && m_replyInHandler->useBoundary());
}

void QtHttpClientWrapper::sendFrame(const QByteArray &frame)
{
    // Also from inside the handler, once it has set its reply to boundary
    // mode; never as the answer to HEAD, which has no body.
    if (!boundaryRequested() || m_headOnly || !m_socket || m_closing)
        return;
    if (!m_stream)
        m_stream = new QtHttpStream(&m_writer, this);
    m_stream->sendFrame(frame);
}

void QtHttpClientWrapper::write(const QByteArray &data)
{
    if (m_corked) {
        if (m_writer.isWritable())
            m_corkedBytes.append(data);
        return;
    }
    m_writer.write(data);
}

void QtHttpClientWrapper::uncork()
{
    m_corked = false;
    const QByteArray bytes = m_corkedBytes;
    m_corkedBytes.clear();
    write(bytes);
}

void QtHttpClientWrapper::onReplySendHeadersRequested()
{
    if (auto *reply = qobject_cast<QtHttpReply *>(sender()))
        write(reply->headerBytes());
}

void QtHttpClientWrapper::onReplySendDataRequested()
{
    auto *reply = qobject_cast<QtHttpReply *>(sender());
    if (!reply)
        return;
    const QByteArray data = reply->takeDataBytes();
    if (!m_headOnly)
        write(data);
}

void QtHttpClientWrapper::dropInput()
{
    if (m_socket)
        m_socket->skip(m_socket->bytesAvailable());
}

void QtHttpClientWrapper::onClientDataReceived()
{
    if (!m_socket || m_inDataReceived)
        return;
    // A stream has its one request; what the peer sends after it, and what
    // it sends while a refused connection drains, is not read as requests.
    if (m_lingering || m_streaming) {
        dropInput();
        return;
    }
    if (m_closing)
        return;
    QScopedValueRollback<bool> busy(m_inDataReceived, true);

    if (m_paused) {
        if (bytesToWrite() > MaxQueuedReplyBytes)
            return;
        m_paused = false;
        disconnect(m_socket, &QTcpSocket::bytesWritten, this, &QtHttpClientWrapper::onClientDataReceived);
    }
    // A write below can find the peer gone (a reset): Qt then reports the
    // disconnection at once and the server lets go of this connection. Not
    // one more request may be dispatched on it, or the application would
    // take on a connection that has already been reported gone.
    while (isConnected() && !m_streaming) {
        // Replies pile up for a peer that pipelines requests without reading
        // the answers: before answering the next one, wait until the socket
        // has sent most of them. The requests not yet answered stay in the
        // parser's bounded buffer and in the kernel.
        if (bytesToWrite() > MaxQueuedReplyBytes) {
            m_paused = true;
            connect(m_socket, &QTcpSocket::bytesWritten, this, &QtHttpClientWrapper::onClientDataReceived);
            break;
        }
        const QtHttpRequestParser::Result result = m_parser.next();
        if (result == QtHttpRequestParser::RequestReady) {
            dispatchRequest();
            continue;
        }
        if (result == QtHttpRequestParser::ParseError) {
            answerParseError();
            continue;
        }
        // Reading exactly what is buffered hands over the socket's 16 KiB read
        // block (QIODevice::read(n) takes a block of exactly n bytes whole);
        // readAll would copy out of it and leave the block to the socket for
        // the life of the connection, most of an idle connection's memory.
        const QByteArray data = m_socket->read(m_socket->bytesAvailable());
        if (data.isEmpty())
            break;
        m_parser.feed(data);
    }
    if (m_streaming)
        dropInput();
    updateRequestTimer();
}

void QtHttpClientWrapper::dispatchRequest()
{
    QtHttpRequestParser::Request parsed = m_parser.takeRequest();
    // Every completed request starts the next one's time limit afresh.
    stopTimer();

    auto *request = new QtHttpRequest(this, m_server);
    request->setCommand(parsed.command);
    request->setUrl(QUrl(parsed.target, QUrl::TolerantMode));
    for (const QtHttpHeaderList::Entry &h : parsed.headers.entries())
        request->addHeader(h.first, h.second);
    request->appendRawData(parsed.body);
    m_currentRequest = request;

    // A reply to HEAD is the status line and headers that GET would get;
    // the body is never written, whatever the handler puts in it.
    QScopedValueRollback<bool> head(m_headOnly, parsed.isHead());
    QtHttpReply reply(m_server);
    connect(&reply, &QtHttpReply::requestSendHeaders, this, &QtHttpClientWrapper::onReplySendHeadersRequested);
    connect(&reply, &QtHttpReply::requestSendData, this, &QtHttpClientWrapper::onReplySendDataRequested);
    if (m_server) {
        QScopedValueRollback<QtHttpReply *> inHandler(m_replyInHandler, &reply);
        emit m_server->requestNeedsReply(request, &reply);
    }

    if (reply.useBoundary() && !m_headOnly) {
        takeOver(request);
        return;
    }
    if (reply.useBoundary()) {
        // HEAD of something the application streams: it wrote the head
        // itself and no body follows, so the connection goes on as after
        // any other reply.
        releaseRequest();
        if (parsed.connectionClose)
            closeNow();
        return;
    }
    finishReply(reply, parsed.connectionClose);
}

void QtHttpClientWrapper::releaseRequest()
{
    if (m_currentRequest) {
        m_currentRequest->deleteLater();
        m_currentRequest = nullptr;
    }
}

void QtHttpClientWrapper::closeNow()
{
    if (!m_socket)
        return;
    m_closing = true;
    stopTimer();
    m_parser.discardBuffered();
    m_socket->close();
}

void QtHttpClientWrapper::takeOver(QtHttpRequest *request)
{
    // The application owns the connection now and may read the request
    // while it streams; it goes with the connection. Nothing the peer sends
    // from here on is a request: a reply to it would land inside the stream.
    m_streaming = true;
    m_streamRequest = request;
    m_currentRequest = nullptr;
    m_parser.discardBuffered();
    if (m_paused) {
        m_paused = false;
        disconnect(m_socket, &QTcpSocket::bytesWritten, this, &QtHttpClientWrapper::onClientDataReceived);
    }
    // A connection that streams is busy, not idle or slow.
    stopTimer();
    if (!m_stream)
        m_stream = new QtHttpStream(&m_writer, this);
}

void QtHttpClientWrapper::answerParseError()
{
    const QtHttpRequestParser::Error error = m_parser.error();
    if (error == QtHttpRequestParser::BadHeaderLine && m_server)
        m_server->logBadHeaderLine(m_parser.errorLine());

    // Whatever else was buffered cannot be trusted to start a request: a
    // proxy in front may have read the refused request differently, and
    // what it took for a body would run here as requests it never saw. So
    // every parse error ends the connection, HTTP/1.0 requests included.
    m_parser.discardBuffered();
    dropInput();

    QtHttpReply reply(m_server);
    const int status = m_parser.errorStatusCode();
    reply.setStatusCode(QtHttpReply::StatusCode(status));
    reply.appendRawData(errorBody(status));
    reply.appendRawData(QtHttpHeader::CRLF);
    reply.addHeader(QtHttpHeader::Connection, QByteArrayLiteral("close"));
    if (m_server)
        emit m_server->badRequest(status);
    connect(&reply, &QtHttpReply::requestSendHeaders, this, &QtHttpClientWrapper::onReplySendHeadersRequested);
    connect(&reply, &QtHttpReply::requestSendData, this, &QtHttpClientWrapper::onReplySendDataRequested);
    finishReply(reply, false);
    closeAfterReply();
}

void QtHttpClientWrapper::finishReply(QtHttpReply &reply, bool closeAfter)
{
    // Status line, headers and body leave in one write.
    m_corked = true;
    if (reply.useChunked()) {
        if (!m_headOnly)
            write(QByteArrayLiteral("0\r\n\r\n"));
    } else {
        reply.appendRawData(QtHttpHeader::CRLF);
        emit reply.requestSendHeaders();
        emit reply.requestSendData();
    }
    uncork();

    releaseRequest();
    if (closeAfter)
        closeNow();
}

void QtHttpClientWrapper::closeAfterReply()
{
    if (!m_socket)
        return;
    m_closing = true;
    m_parser.discardBuffered();
#ifdef Q_OS_UNIX
    // The peer may still be sending the request we refused. Closing now
    // would answer its bytes with a reset that can destroy our reply before
    // it is read; instead end our side, drain the rest for a while and let
    // the peer close.
    if (!m_writer.isSecure() && m_socket->bytesToWrite() == 0
        && m_socket->state() == QAbstractSocket::ConnectedState
        && ::shutdown(int(m_socket->socketDescriptor()), SHUT_WR) == 0) {
        m_lingering = true;
        armTimer(LingerTimer, LingerTimeout);
        return;
    }
#endif
    stopTimer();
    m_socket->close();
}

void QtHttpClientWrapper::onEncrypted()
{
    if (m_timerKind == HandshakeTimer)
        stopTimer();
    updateRequestTimer();
}

void QtHttpClientWrapper::onBytesWritten()
{
    // A reply still leaving for a slow reader is not idleness.
    if (m_timerKind == IdleTimer)
        armTimer(IdleTimer, m_idleTimeout);
    watchWriteProgress();
}

void QtHttpClientWrapper::watchWriteProgress()
{
    // A peer that takes nothing must not hold its connection, and whatever
    // waits for it, for good: streams have no idle limit, and a reply to a
    // peer that stopped reading would otherwise wait forever too. Only
    // connections with bytes waiting in the socket are watched: those that
    // the kernel takes at once cost nothing here.
    if (!m_socket || m_writer.bytesToWrite() == 0) {
        m_stallTimer.stop();
        return;
    }
    const qint64 delivered = m_writer.deliveredBytes();
    if (!m_stallTimer.isActive() || delivered != m_delivered) {
        m_delivered = delivered;
        m_stallTimer.start(qMax(0, m_writeStallTimeout), this);
    }
}

void QtHttpClientWrapper::updateRequestTimer()
{
    if (m_closing || !m_socket || m_timerKind == HandshakeTimer)
        return;
    if (m_streaming) {
        stopTimer();
        return;
    }
    // Requests held back until the peer reads its replies wait on the peer,
    // which is idle while it reads nothing (progress re-arms the timer).
    if (m_paused) {
        if (m_timerKind != IdleTimer)
            armTimer(IdleTimer, m_idleTimeout);
        return;
    }
    if (m_parser.hasPartialRequest()) {
        if (m_timerKind != RequestTimer)
            armTimer(RequestTimer, m_requestTimeout);
    } else {
        // Idleness counts from the last complete request.
        armTimer(IdleTimer, m_idleTimeout);
    }
}

void QtHttpClientWrapper::armTimer(TimerKind kind, int msec)
{
    m_timerKind = kind;
    m_timer.start(qMax(0, msec), this);
}

void QtHttpClientWrapper::stopTimer()
{
    m_timerKind = NoTimer;
    m_timer.stop();
}

void QtHttpClientWrapper::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_stallTimer.timerId()) {
        // The socket's own progress comes in bursts when the kernel holds
        // much (it reports room only once half its buffer is free): a slow
        // reader may have taken bytes from the kernel meanwhile.
        const qint64 delivered = m_writer.deliveredBytes();
        if (delivered != m_delivered) {
            m_delivered = delivered;
            return;
        }
        // No write progress for the whole time: the peer reads nothing.
        m_stallTimer.stop();
        if (m_socket)
            m_socket->abort();
        return;
    }
    if (event->timerId() != m_timer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    stopTimer();
    // Idle too long, too slow to finish a request or the TLS handshake, or
    // done lingering after a refusal.
    if (m_socket)
        m_socket->abort();
}
