#pragma once

#include <QByteArray>
#include <QSslSocket>

// A client connection for the server tests, driven by the test's event loop
// (the server runs on the same thread, so nothing may block).
class HttpTestClient
{
public:
    HttpTestClient();

    QSslSocket &socket() { return m_socket; }
    QByteArray &received() { return m_received; }

    bool connectTo(quint16 port, int timeoutMs = 5000);
    // The same from another local address (127.0.0.0/8 is all loopback), to
    // play another host.
    bool connectFrom(const QByteArray &source, quint16 port, int timeoutMs = 5000);
    void send(const QByteArray &bytes);
    // The next complete response (status line, headers, body), removed from
    // what was received; empty when none arrived in time.
    QByteArray nextResponse(int timeoutMs = 5000);
    bool waitForBytes(int count, int timeoutMs = 5000);
    bool waitForDisconnected(int timeoutMs = 5000);
    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }

    // Length of the first complete response in bytes, or -1.
    static int responseLength(const QByteArray &bytes);

private:
    QSslSocket m_socket;
    QByteArray m_received;
};
