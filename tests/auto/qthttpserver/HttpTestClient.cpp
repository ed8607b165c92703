/*
 * Drives one client socket against the server under test, all on the test's event loop. A
 * readyRead handler appends every arriving byte to m_received. The waiting methods spin until that
 * buffer or the socket state meets a condition. nextResponse uses responseLength to cut one whole
 * HTTP response off the front of the buffer and leaves later pipelined responses for the next
 * call.
 */
#include "HttpTestClient.h"

#include "TestSupport.h"

#include <QHostAddress>
#include <QRegularExpression>

HttpTestClient::HttpTestClient()
{
    // Drains the socket on each readyRead, so received() holds everything that arrived, including
    // bytes past the current response.
    QObject::connect(&m_socket, &QIODevice::readyRead, [this] { m_received += m_socket.readAll(); });
}

bool HttpTestClient::connectTo(quint16 port, int timeoutMs)
{
    m_socket.connectToHost(QHostAddress::LocalHost, port);
    return TestSupport::waitUntil([this] { return isConnected(); }, timeoutMs);
}

bool HttpTestClient::connectFrom(const QByteArray &source, quint16 port, int timeoutMs)
{
    // Binding first fixes the local address the connection comes from; a failed bind returns
    // before any connect.
    if (!m_socket.bind(QHostAddress(QString::fromLatin1(source))))
        return false;
    return connectTo(port, timeoutMs);
}

void HttpTestClient::send(const QByteArray &bytes)
{
    m_socket.write(bytes);
    m_socket.flush();
}

int HttpTestClient::responseLength(const QByteArray &bytes)
{
    const int headEnd = bytes.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return -1;
    // The head keeps the last header's CRLF so the patterns below, which need a CRLF on each side,
    // also match the final header.
    const QByteArray head = bytes.left(headEnd + 2);
    static const QRegularExpression chunked(QStringLiteral("\r\nTransfer-Encoding: chunked\r\n"),
                                            QRegularExpression::CaseInsensitiveOption);
    if (chunked.match(QString::fromLatin1(head)).hasMatch()) {
        const int last = bytes.indexOf("\r\n0\r\n\r\n", headEnd + 2);
        // Seven is the length of the terminating pattern; starting at headEnd + 2 also finds it
        // when the body is that chunk alone.
        return last < 0 ? -1 : last + 7;
    }
    static const QRegularExpression length(QStringLiteral("\r\nContent-Length: (\\d+)\r\n"),
                                           QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = length.match(QString::fromLatin1(head));
    // A head ending at offset 34 with Content-Length: 3 gives 34 + 4 + 3 = 41 bytes; without the
    // header the body counts as empty.
    const int total = headEnd + 4 + (m.hasMatch() ? m.captured(1).toInt() : 0);
    return bytes.size() >= total ? total : -1;
}

QByteArray HttpTestClient::nextResponse(int timeoutMs)
{
    if (!TestSupport::waitUntil([this] { return responseLength(m_received) >= 0; }, timeoutMs))
        return QByteArray();
    const int n = responseLength(m_received);
    const QByteArray response = m_received.left(n);
    m_received.remove(0, n);
    return response;
}

bool HttpTestClient::waitForBytes(int count, int timeoutMs)
{
    return TestSupport::waitUntil([this, count] { return m_received.size() >= count; }, timeoutMs);
}

bool HttpTestClient::waitForDisconnected(int timeoutMs)
{
    return TestSupport::waitUntil([this] { return m_socket.state() == QAbstractSocket::UnconnectedState; },
                                  timeoutMs);
}
