/*
 * Runs one request at a time over a QTcpSocket and feeds the reply to HttpResponseParser. start()
 * either writes on the open socket or connects anew and writes when connected() arrives. readyRead
 * feeds bytes until the parser is done or has failed. A close or socket error either retries once
 * on a stale kept connection or ends the request. A single-shot timer bounds the whole exchange
 * and also delivers errors set by fail(). m_busy marks a request in flight. Every end except
 * abort() passes through complete(), which drops the socket unless the reply allows reuse and then
 * emits finished().
 */
#include "HttpConnection.h"

#include <QTcpSocket>

#include <utility>

HttpConnection::HttpConnection(QObject *parent)
    : QObject(parent)
{
    // One timer serves both the exchange deadline and the zero-length delivery of a fail() error.
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, &HttpConnection::onTimeout);
}

HttpConnection::~HttpConnection()
{
    // Closed without a word: nobody listens any more.
    if (m_socket) {
        // Disconnected first, so that closing the socket during deletion calls no handler of this
        // object.
        m_socket->disconnect(this);
        delete m_socket;
    }
}

bool HttpConnection::canReuse(const QString &host, quint16 port) const
{
    return m_socket && !m_busy && m_reusable && m_socket->state() == QAbstractSocket::ConnectedState
        && host == m_host && port == m_port;
}

void HttpConnection::start(const QString &host, quint16 port, const QByteArray &request, qint64 maxBody,
                           int timeoutMs)
{
    // Checked before m_busy is set, because canReuse() refuses a busy connection.
    const bool reuse = canReuse(host, port);
    m_busy = true;
    m_error.clear();
    // A fail() error still waiting for its timer must not end this new request.
    m_presetError.clear();
    m_parser.reset();
    m_parser.setMaxBodySize(maxBody);
    m_request = request;
    // The deadline covers the connect, the send and the whole reply.
    m_deadline.start(timeoutMs);
    if (reuse) {
        m_onOldConnection = true;
        send();
        return;
    }
    // Any other socket is dropped, including one to a different peer.
    dropSocket();
    m_host = host;
    m_port = port;
    m_onOldConnection = false;
    connectSocket();
}

void HttpConnection::fail(const QString &error)
{
    // m_busy is set so that onTimeout() reports the error. The zero-length timer makes finished()
    // come from the event loop, after the caller returns.
    m_busy = true;
    m_error.clear();
    m_parser.reset();
    dropSocket();
    m_presetError = error;
    m_deadline.start(0);
}

void HttpConnection::abort()
{
    // Stopping the timer and clearing m_busy ensures that no finished() follows.
    m_deadline.stop();
    m_busy = false;
    m_presetError.clear();
    dropSocket();
    m_parser.reset();
}

void HttpConnection::connectSocket()
{
    m_socket = new QTcpSocket(this);
    // What the socket takes in ahead of the parser is bounded; the rest
    // waits in the kernel.
    m_socket->setReadBufferSize(ReadAhead);
    connect(m_socket, &QTcpSocket::connected, this, &HttpConnection::send);
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &HttpConnection::onClosed);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &HttpConnection::onSocketError);
    m_socket->connectToHost(m_host, m_port);
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

void HttpConnection::send()
{
    // connected() can arrive after the request has ended, for example by timeout; nothing is then
    // written.
    if (m_socket && m_busy)
        m_socket->write(m_request);
}

void HttpConnection::onReadyRead()
{
    if (!m_socket)
        return;
    // dropSocket() also clears m_reusable, so this connection is not offered again.
    if (!m_busy) {
        // Bytes nobody asked for: this connection is out of step.
        dropSocket();
        return;
    }
    char buffer[64 * 1024];
    qint64 size;
    // complete() clears m_busy, so the loop stops at the first end of the reply.
    while (m_busy && (size = m_socket->read(buffer, sizeof buffer)) > 0) {
        const qint64 used = m_parser.feed(buffer, size);
        if (m_parser.hasFailed()) {
            complete(m_parser.errorText());
            return;
        }
        if (m_parser.isDone()) {
            // More than the one response: not a connection to keep.
            m_reusable = m_parser.keepAlive() && used == size && m_socket->bytesAvailable() == 0;
            complete(QString());
            return;
        }
    }
}

void HttpConnection::onClosed()
{
    if (!m_busy) {
        dropSocket();
        return;
    }
    // Bytes still buffered are parsed first, since they may complete the reply.
    if (m_socket && m_socket->bytesAvailable() > 0)
        onReadyRead();
    // onReadyRead() may already have completed the request.
    if (!m_busy)
        return;
    // Only one retry: m_onOldConnection is false afterwards, so a second close ends the request.
    // The retry also happens only when no reply byte has been seen.
    if (m_onOldConnection && !m_parser.hasStarted()) {
        // The peer had closed the idle connection: one fresh try.
        dropSocket();
        m_onOldConnection = false;
        connectSocket();
        return;
    }
    // finish() ends a body that runs until close, and fails any other unfinished reply.
    m_parser.finish();
    m_reusable = false;
    complete(m_parser.isDone() ? QString() : m_parser.errorText());
}

void HttpConnection::onSocketError()
{
    if (!m_socket)
        return;
    // A remote close is treated like disconnected(). If both signals arrive, the second finds
    // m_busy false.
    if (m_socket->error() == QAbstractSocket::RemoteHostClosedError) {
        onClosed();
        return;
    }
    if (!m_busy) {
        dropSocket();
        return;
    }
    if (m_onOldConnection && !m_parser.hasStarted()) {
        dropSocket();
        m_onOldConnection = false;
        connectSocket();
        return;
    }
    // The error text is read before complete() drops the socket.
    complete(m_socket->errorString());
}

void HttpConnection::onTimeout()
{
    if (!m_busy)
        return;
    if (!m_presetError.isEmpty())
        complete(std::exchange(m_presetError, QString()));
    else
        complete(QStringLiteral("No complete reply within %1 ms").arg(m_deadline.interval()));
}

void HttpConnection::complete(const QString &error)
{
    m_deadline.stop();
    m_busy = false;
    m_error = error;
    if (!error.isEmpty()) {
        m_parser.reset();  // a partial body is given back at once
        m_reusable = false;
    }
    // On success with keep-alive the socket stays open, so canReuse() can offer it to the next
    // start().
    if (!m_reusable)
        dropSocket();
    // Emitted last, once the state is consistent, because a slot may call start() again at once.
    emit finished();
}

void HttpConnection::dropSocket()
{
    m_reusable = false;
    if (!m_socket)
        return;
    // This may run inside one of the socket's own signals.
    m_socket->disconnect(this);
    m_socket->abort();
    // deleteLater, since this may run inside one of the socket's own signals.
    m_socket->deleteLater();
    m_socket = nullptr;
}
