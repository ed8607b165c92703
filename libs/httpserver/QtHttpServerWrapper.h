#pragma once

#include <QTcpServer>
#include <QTimer>

// The listening socket of a QtHttpServer: adopts each accepted connection as
// a plain or a TLS socket, and accepts only while the server has room.
//
// At the connection limit it stops taking connections from the kernel, so
// further clients wait in the listen backlog instead of being accepted and
// closed. When accepting fails (out of file descriptors, typically) it
// stops as well and tries again after a short pause or as soon as a
// connection closes, instead of retrying on a socket that stays readable.
class QtHttpServerWrapper : public QTcpServer
{
    Q_OBJECT

public:
    explicit QtHttpServerWrapper(QObject *parent = nullptr);

    static constexpr int DefaultMaxConnections = 1000;
    static constexpr int AcceptRetryDelay = 500;

    bool useSecure() const { return m_useSecure; }
    void setUseSecure(bool ssl = true) { m_useSecure = ssl; }

    int maxConnections() const { return m_maxConnections; }
    void setMaxConnections(int count);
    // The server's count of live connections, after every change.
    void setConnectionCount(int count);
    // Applies the limits to a socket that has just started listening.
    void listening();

protected:
    void incomingConnection(qintptr handle) override;

private slots:
    void onAcceptError(QAbstractSocket::SocketError error);
    void onRetry();

private:
    void update();

    bool m_useSecure = false;
    int m_maxConnections = DefaultMaxConnections;
    int m_connections = 0;
    bool m_full = false;
    bool m_failing = false;   // the last accept failed; not retried before m_retry
    bool m_failLogged = false;
    QTimer m_retry;
};
