#include "QtHttpStream.h"

#include "QtHttpSocketWriter.h"

#include <QSslSocket>
#include <QTcpSocket>

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace {
// Unsent bytes the kernel may hold for a stream. Without a bound a peer on
// a slow link collects megabytes of old frames in the kernel's send buffer
// and watches video seconds late; with it the rest of a frame stays in the
// socket and the next frame is chosen when the peer has taken this one.
constexpr int StreamKernelBacklog = 128 * 1024;
} // namespace

QtHttpStream::QtHttpStream(QtHttpSocketWriter *writer, QObject *parent)
    : QObject(parent)
    , m_writer(writer)
{
    QTcpSocket *socket = writer->socket();
    if (!socket)
        return;
    connect(socket, &QTcpSocket::bytesWritten, this, &QtHttpStream::onBytesWritten);
    if (auto *ssl = qobject_cast<QSslSocket *>(socket))
        connect(ssl, &QSslSocket::encryptedBytesWritten, this, &QtHttpStream::onBytesWritten);
#if defined(Q_OS_LINUX) && defined(TCP_NOTSENT_LOWAT)
    const int lowat = StreamKernelBacklog;
    ::setsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
#endif
}

void QtHttpStream::sendFrame(const QByteArray &frame)
{
    if (frame.isEmpty() || !m_writer->isWritable())
        return;
    if (!m_hasWaiting && m_writer->bytesToWrite() == 0) {
        writeFrame(frame);
        return;
    }
    if (m_hasWaiting)
        ++m_skipped;
    m_waiting = frame;
    m_hasWaiting = true;
}

void QtHttpStream::flushWaiting()
{
    if (!m_hasWaiting)
        return;
    const QByteArray frame = m_waiting;
    m_waiting.clear();
    m_hasWaiting = false;
    writeFrame(frame);
}

void QtHttpStream::onBytesWritten()
{
    // Only once the frame being written has left entirely.
    if (m_hasWaiting && m_writer->bytesToWrite() == 0)
        flushWaiting();
}

void QtHttpStream::writeFrame(const QByteArray &frame)
{
    if (!m_writer->isWritable())
        return;
    m_writer->write(frame);
    ++m_sent;
}
