#pragma once

#include <QByteArray>

// A client connection on a plain POSIX socket, for tests that must control
// what the client reads and how much its kernel buffers hold. Non-blocking:
// every wait runs the test's event loop, where the server lives.
class RawTestClient
{
public:
    RawTestClient() = default;
    ~RawTestClient();
    RawTestClient(const RawTestClient &) = delete;
    RawTestClient &operator=(const RawTestClient &) = delete;

    // Connects to 127.0.0.1:port. A receiveBuffer above 0 is set as the
    // socket's SO_RCVBUF before connecting (so the window stays small).
    bool connectTo(quint16 port, int receiveBuffer = 0, int timeoutMs = 5000);
    // Starts connecting without waiting (on loopback the kernel completes it
    // at once, into the server's listen backlog); false if no socket.
    bool startConnect(quint16 port);
    // Sends all bytes, waiting while the kernel cannot take them.
    bool send(const QByteArray &bytes, int timeoutMs = 10000);
    // Appends whatever is readable now to received(); false once the
    // server closed the connection (or it failed).
    bool readAvailable();
    bool waitForBytes(int count, int timeoutMs = 5000);
    bool waitForClosed(int timeoutMs = 5000);
    void close();
    // Closes with a reset (SO_LINGER 0) instead of an orderly close.
    void reset();
    // Connections made afterwards come from this local IPv4 address (any
    // of 127.0.0.0/8 on loopback), to play several hosts.
    void setSourceAddress(const QByteArray &address) { m_source = address; }

    int fd() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    bool peerClosed() const { return m_peerClosed; }
    QByteArray &received() { return m_received; }

private:
    bool openSocket();

    int m_fd = -1;
    QByteArray m_source;
    bool m_peerClosed = false;
    QByteArray m_received;
};
