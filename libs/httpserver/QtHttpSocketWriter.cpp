#include "QtHttpSocketWriter.h"

#include <QSslSocket>
#include <QTcpSocket>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif
#ifdef Q_OS_LINUX
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

QtHttpSocketWriter::QtHttpSocketWriter(QTcpSocket *socket)
    : m_socket(socket)
    , m_secure(qobject_cast<QSslSocket *>(socket) != nullptr)
{
}

bool QtHttpSocketWriter::isWritable() const
{
    return m_socket && m_socket->isOpen() && m_socket->state() == QAbstractSocket::ConnectedState;
}

qint64 QtHttpSocketWriter::bytesToWrite() const
{
    if (!m_socket)
        return 0;
    qint64 pending = m_socket->bytesToWrite();
    if (m_secure)
        pending += static_cast<const QSslSocket *>(m_socket.data())->encryptedBytesToWrite();
    return pending;
}

void QtHttpSocketWriter::write(const QByteArray &data)
{
    writeBytes(data);
    if (m_observer)
        m_observer();
}

qint64 QtHttpSocketWriter::deliveredBytes() const
{
    if (!m_socket)
        return m_handedOver;
    // TLS counts the plain text: what the socket has not yet encrypted.
    qint64 unsent = m_socket->bytesToWrite();
#ifdef Q_OS_LINUX
    int queued = 0;
    if (!m_secure && ::ioctl(int(m_socket->socketDescriptor()), SIOCOUTQ, &queued) == 0)
        unsent += queued;
#endif
    return m_handedOver - unsent;
}

void QtHttpSocketWriter::writeBytes(const QByteArray &data)
{
    if (data.isEmpty() || !isWritable())
        return;
    m_handedOver += data.size();
#ifdef Q_OS_UNIX
    // Hand the bytes straight to the kernel while nothing waits in the
    // socket's own buffer: QTcpSocket would copy them into a 32 KiB block it
    // then keeps for the life of the connection, the bulk of an idle
    // connection's memory.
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
