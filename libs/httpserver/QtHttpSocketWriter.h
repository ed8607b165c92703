#pragma once

#include <QByteArray>
#include <QPointer>

#include <functional>

class QTcpSocket;

// Writes a connection's bytes: straight to the kernel while nothing waits in
// the socket's own buffer, so a reply or a frame is normally not copied at
// all; only what the kernel cannot take now is queued in the socket (and
// counted by bytesToWrite).
class QtHttpSocketWriter
{
public:
    explicit QtHttpSocketWriter(QTcpSocket *socket);

    QTcpSocket *socket() const { return m_socket.data(); }
    bool isSecure() const { return m_secure; }
    // Connected and open: writes can still reach the peer.
    bool isWritable() const;
    void write(const QByteArray &data);
    // Bytes handed over and not yet taken by the kernel, TLS records included.
    qint64 bytesToWrite() const;
    // Bytes the peer has taken so far: all handed over, less what waits in
    // the socket and (plain connections on Linux) in the kernel unsent or
    // unacknowledged. Grows only while the peer reads.
    qint64 deliveredBytes() const;
    // Called after every write, whoever wrote.
    void setWriteObserver(std::function<void()> observer) { m_observer = std::move(observer); }

private:
    void writeBytes(const QByteArray &data);

    std::function<void()> m_observer;
    qint64 m_handedOver = 0;
    QPointer<QTcpSocket> m_socket;
    bool m_secure = false;
};
