#pragma once

#include "QtHttpLogLimiter.h"

#include <QByteArray>
#include <QHash>
#include <QTcpServer>
#include <QTimer>

class QSocketNotifier;
class QTcpSocket;

// The listening socket of a QtHttpServer: adopts each accepted connection as
// a plain or a TLS socket, and accepts only while the server has room.
//
// At the connection limit it stops taking connections from the kernel, so
// further clients wait in the listen backlog instead of being accepted and
// closed. One remote address may hold at most half of the limit: a further
// connection from it is closed as soon as it is accepted, so that one host
// cannot keep everyone else waiting in the backlog.
//
// It accepts by itself rather than through QTcpServer, which reports running
// out of file descriptors as a temporary error once its socket has seen a
// routine one and then retries at once, for ever, at full speed. Here
// accept's own error is read: out of descriptors (or memory) it stops and
// tries again after a short pause or as soon as a connection closes.
class QtHttpServerWrapper : public QTcpServer
{
    Q_OBJECT

public:
    explicit QtHttpServerWrapper(QObject *parent = nullptr);
    ~QtHttpServerWrapper() override;

    static constexpr int DefaultMaxConnections = 1000;
    static constexpr int AcceptRetryDelay = 500;
    // Accepted in one go before the event loop gets its turn again.
    static constexpr int AcceptBatch = 32;

    bool useSecure() const { return m_useSecure; }
    void setUseSecure(bool ssl = true) { m_useSecure = ssl; }

    int maxConnections() const { return m_maxConnections; }
    void setMaxConnections(int count);
    int maxPerAddress() const { return qMax(1, m_maxConnections / 2); }
    // The server's count of live connections, after every change.
    void setConnectionCount(int count);
    // A connection this listener adopted has gone.
    void release(QTcpSocket *socket);
    // Applies the limits to a socket that has just started listening.
    void listening();
    // Stops watching the socket, then closes it.
    void stopListening();

    QTcpSocket *nextPendingConnection() override;

protected:
    void incomingConnection(qintptr handle) override;

private slots:
    void onReadable();
    void onAcceptError(QAbstractSocket::SocketError error);
    void onRetry();

private:
    void update();
    void dropNotifier();
    void acceptFailed(const QString &reason);
    void adopt(qintptr handle, const QByteArray &peer);
    void refuse(int handle, const QString &peerText);

    bool m_useSecure = false;
    int m_maxConnections = DefaultMaxConnections;
    int m_connections = 0;
    bool m_full = false;
    bool m_failing = false;   // the last accept failed; not retried before m_retry
    bool m_failLogged = false;
    QTimer m_retry;
    QSocketNotifier *m_notifier = nullptr;
    // Live connections by remote address (IPv6 by its /64 network, which
    // one host usually holds whole).
    QHash<QByteArray, int> m_perPeer;
    QHash<QTcpSocket *, QByteArray> m_peerOf;
    QtHttpLogLimiter m_refusalLog;
};
