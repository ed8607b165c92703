/*
 * Drives a non-blocking IPv4 socket by hand. openSocket makes a fresh socket and binds the
 * optional source address; the connect, send and wait calls loop inside TestSupport::waitUntil, so
 * the event loop keeps running between tries. Received bytes pile up in m_received, and
 * m_peerClosed latches on end of stream or a hard error, stopping reads until the next socket.
 */
#include "RawTestClient.h"

#include "TestSupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

RawTestClient::~RawTestClient()
{
    close();
}

void RawTestClient::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void RawTestClient::reset()
{
    if (m_fd < 0)
        return;
    // l_onoff 1 with l_linger 0 makes the close below send a reset and discard unsent data instead
    // of the normal shutdown.
    const linger abortive {1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close();
}

bool RawTestClient::openSocket()
{
    // Any earlier connection is dropped first, and the peer-closed flag is cleared so that reads
    // work again on the new socket.
    close();
    m_peerClosed = false;
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    if (m_source.isEmpty())
        return true;
    sockaddr_in local {};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, m_source.constData(), &local.sin_addr) != 1
        || ::bind(m_fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        close();
        return false;
    }
    return true;
}

bool RawTestClient::connectTo(quint16 port, int receiveBuffer, int timeoutMs)
{
    if (!openSocket())
        return false;
    if (receiveBuffer > 0)
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        return true;
    // EINPROGRESS is the normal answer of a non-blocking connect. The socket turns writable when
    // the attempt ends, whether it succeeded or not, so SO_ERROR below tells which.
    if (errno != EINPROGRESS)
        return false;
    const bool done = TestSupport::waitUntil(
        [this] {
            pollfd p {m_fd, POLLOUT, 0};
            return ::poll(&p, 1, 0) > 0;
        },
        timeoutMs);
    int error = 0;
    socklen_t length = sizeof error;
    return done && ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool RawTestClient::startConnect(quint16 port)
{
    if (!openSocket())
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 || errno == EINPROGRESS;
}

bool RawTestClient::send(const QByteArray &bytes, int timeoutMs)
{
    int offset = 0;
    TestSupport::waitUntil(
        [&] {
            while (m_fd >= 0 && offset < bytes.size()) {
                const ssize_t n = ::send(m_fd, bytes.constData() + offset, size_t(bytes.size() - offset),
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                // Zero bytes or EAGAIN ends this try with false, so waitUntil runs events and
                // calls again. Any other error returns true to stop waiting, leaving offset short
                // so send reports false.
                if (n <= 0)
                    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
                offset += int(n);
            }
            return true;
        },
        timeoutMs);
    return offset == bytes.size();
}

bool RawTestClient::readAvailable()
{
    char buffer[64 * 1024];
    while (m_fd >= 0 && !m_peerClosed) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            m_received.append(buffer, int(n));
            continue;
        }
        // recv returning 0 means end of stream; EAGAIN, EWOULDBLOCK or EINTR only mean nothing
        // more is readable right now.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            m_peerClosed = true;
        break;
    }
    return m_fd >= 0 && !m_peerClosed;
}

bool RawTestClient::waitForBytes(int count, int timeoutMs)
{
    return TestSupport::waitUntil(
        [this, count] {
            readAvailable();
            return m_received.size() >= count;
        },
        timeoutMs);
}

bool RawTestClient::waitForClosed(int timeoutMs)
{
    return TestSupport::waitUntil([this] { return !readAvailable(); }, timeoutMs);
}
