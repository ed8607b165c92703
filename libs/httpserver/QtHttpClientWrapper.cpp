#include "QtHttpClientWrapper.h"

#include "QtHttpHeader.h"
#include "QtHttpReply.h"
#include "QtHttpRequest.h"
#include "QtHttpServer.h"

#include <QCryptographicHash>
#include <QDebug>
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
    , m_server(parent)
    , m_requestTimeout(parent ? parent->requestTimeout() : QtHttpServer::DefaultRequestTimeout)
{
    if (m_socket) {
        // Bounded: a peer sending faster than we parse waits in the kernel.
        m_socket->setReadBufferSize(ReadBufferSize);
        m_secure = qobject_cast<QSslSocket *>(m_socket.data()) != nullptr;
        connect(m_socket, &QTcpSocket::readyRead, this, &QtHttpClientWrapper::onClientDataReceived);
    }
}

QtHttpClientWrapper::~QtHttpClientWrapper()
{
    if (m_socket)
        m_socket->disconnect(this);
    for (const QPointer<QtHttpRequest> &request : qAsConst(m_streamRequests))
        delete request.data();
    delete m_currentRequest;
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
    if (!m_socket)
        return 0;
    qint64 pending = m_socket->bytesToWrite();
    if (const auto *ssl = qobject_cast<const QSslSocket *>(m_socket.data()))
        pending += ssl->encryptedBytesToWrite();
    return pending;
}

void QtHttpClientWrapper::sendRawData(const QByteArray &data)
{
    write(data);
}

void QtHttpClientWrapper::write(const QByteArray &data)
{
    if (!m_socket || data.isEmpty() || !m_socket->isOpen()
        || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    if (m_corked) {
        m_corkedBytes.append(data);
        return;
    }
#ifdef Q_OS_UNIX
    // Hand the bytes straight to the kernel while nothing waits in the
    // socket's own buffer: QTcpSocket would copy them into a 32 KiB block it
    // then keeps for the life of the connection, the bulk of an idle
    // connection's memory. Only what the kernel cannot take now is queued
    // there (and counted by bytesToWrite).
    if (!m_secure && m_socket->bytesToWrite() == 0) {
        const ssize_t sent = ::send(int(m_socket->socketDescriptor()), data.constData(), size_t(data.size()),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == data.size())
            return;
        if (sent > 0) {
            m_socket->write(data.constData() + sent, data.size() - sent);
            return;
        }
        // Would block, or an error that the socket reports when it writes.
    }
#endif
    m_socket->write(data);
    m_socket->flush();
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
    if (auto *reply = qobject_cast<QtHttpReply *>(sender()))
        write(reply->takeDataBytes());
}

void QtHttpClientWrapper::onClientDataReceived()
{
    if (!m_socket || m_inDataReceived)
        return;
    if (m_lingering) {
        m_socket->readAll();
        return;
    }
    if (m_closing)
        return;
    QScopedValueRollback<bool> busy(m_inDataReceived, true);

    // Replies pile up for a peer that pipelines requests without reading
    // the answers: stop reading until the socket has sent most of them.
    if (m_paused) {
        if (bytesToWrite() > MaxQueuedReplyBytes)
            return;
        m_paused = false;
        disconnect(m_socket, &QTcpSocket::bytesWritten, this, &QtHttpClientWrapper::onClientDataReceived);
    }
    while (m_socket && !m_closing) {
        if (bytesToWrite() > MaxQueuedReplyBytes) {
            m_paused = true;
            connect(m_socket, &QTcpSocket::bytesWritten, this, &QtHttpClientWrapper::onClientDataReceived);
            break;
        }
        // readAll hands over the socket's read block instead of copying out
        // of it, so no block stays behind on an idle connection.
        const QByteArray data = m_socket->readAll();
        if (data.isEmpty())
            break;
        m_parser.feed(data);
        bool more = true;
        while (more && !m_closing) {
            switch (m_parser.next()) {
            case QtHttpRequestParser::NeedMoreData:
                more = false;
                break;
            case QtHttpRequestParser::RequestReady:
                dispatchRequest();
                break;
            case QtHttpRequestParser::ParseError:
                answerParseError();
                more = false;
                break;
            }
        }
    }
    updateRequestTimer();
}

void QtHttpClientWrapper::dispatchRequest()
{
    QtHttpRequestParser::Request parsed = m_parser.takeRequest();
    // Every completed request starts the next one's time limit afresh.
    m_timer.stop();

    auto *request = new QtHttpRequest(this, m_server);
    request->setCommand(parsed.command);
    request->setUrl(QUrl(parsed.target, QUrl::TolerantMode));
    for (const QtHttpHeaderList::Entry &h : parsed.headers.entries())
        request->addHeader(h.first, h.second);
    request->appendRawData(parsed.body);
    m_currentRequest = request;

    QtHttpReply reply(m_server);
    connect(&reply, &QtHttpReply::requestSendHeaders, this, &QtHttpClientWrapper::onReplySendHeadersRequested);
    connect(&reply, &QtHttpReply::requestSendData, this, &QtHttpClientWrapper::onReplySendDataRequested);
    if (m_server)
        emit m_server->requestNeedsReply(request, &reply);

    if (reply.useBoundary()) {
        // The application owns the connection now and may read the request
        // while it streams; it goes with the connection.
        m_streaming = true;
        m_streamRequests.append(request);
        m_currentRequest = nullptr;
        return;
    }
    finishReply(reply, parsed.connectionClose);
}

void QtHttpClientWrapper::answerParseError()
{
    const QtHttpRequestParser::Error error = m_parser.error();
    if (error == QtHttpRequestParser::BadHeaderLine)
        qWarning() << "Error : incorrect HTTP headers line :" << m_parser.errorLine();

    const bool fatal = m_parser.errorClosesConnection();
    const bool closeRequested = m_parser.request().connectionClose;

    // Whatever else was buffered cannot be trusted to start a request.
    m_parser.discardBuffered();
    if (m_socket)
        m_socket->readAll();

    QtHttpReply reply(m_server);
    const int status = m_parser.errorStatusCode();
    reply.setStatusCode(QtHttpReply::StatusCode(status));
    reply.appendRawData(errorBody(status));
    reply.appendRawData(QtHttpHeader::CRLF);
    if (fatal)
        reply.addHeader(QtHttpHeader::Connection, QByteArrayLiteral("close"));
    connect(&reply, &QtHttpReply::requestSendHeaders, this, &QtHttpClientWrapper::onReplySendHeadersRequested);
    connect(&reply, &QtHttpReply::requestSendData, this, &QtHttpClientWrapper::onReplySendDataRequested);
    finishReply(reply, closeRequested && !fatal);
    if (fatal)
        closeAfterReply();
}

void QtHttpClientWrapper::finishReply(QtHttpReply &reply, bool closeAfter)
{
    // Status line, headers and body leave in one write.
    m_corked = true;
    if (reply.useChunked()) {
        write(QByteArrayLiteral("0\r\n\r\n"));
    } else {
        reply.appendRawData(QtHttpHeader::CRLF);
        emit reply.requestSendHeaders();
        emit reply.requestSendData();
    }
    uncork();

    if (m_currentRequest) {
        m_currentRequest->deleteLater();
        m_currentRequest = nullptr;
    }
    if (closeAfter && m_socket) {
        m_closing = true;
        m_timer.stop();
        m_parser.discardBuffered();
        m_socket->close();
    }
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
    if (!m_secure && m_socket->bytesToWrite() == 0
        && m_socket->state() == QAbstractSocket::ConnectedState
        && ::shutdown(int(m_socket->socketDescriptor()), SHUT_WR) == 0) {
        m_lingering = true;
        m_timer.start(LingerTimeout, this);
        return;
    }
#endif
    m_timer.stop();
    m_socket->close();
}

void QtHttpClientWrapper::updateRequestTimer()
{
    if (m_closing || !m_socket)
        return;
    // A connection that streams is busy, not slow.
    if (m_streaming) {
        m_timer.stop();
        return;
    }
    if (m_parser.hasPartialRequest()) {
        if (!m_timer.isActive())
            m_timer.start(m_requestTimeout, this);
    } else {
        m_timer.stop();
    }
}

void QtHttpClientWrapper::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_timer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    m_timer.stop();
    // Too slow to finish a request, or done lingering after a refusal.
    if (m_socket)
        m_socket->abort();
}
