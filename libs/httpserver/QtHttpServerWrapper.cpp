#include "QtHttpServerWrapper.h"

#include <QDebug>
#include <QPointer>
#include <QSocketNotifier>
#include <QSslSocket>
#include <QTcpSocket>

#ifdef Q_OS_UNIX
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {
// QTcpServer's own default.
constexpr int PendingWhileAccepting = 30;

#ifdef Q_OS_UNIX
// The remote address as a hash key: IPv4 (also when mapped into IPv6) by
// its 4 bytes, IPv6 by its /64 network. Also readable text for the log.
QByteArray peerKey(const sockaddr_storage &address, QString *text)
{
    char buffer[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&address);
        ::inet_ntop(AF_INET, &in->sin_addr, buffer, sizeof buffer);
        *text = QString::fromLatin1(buffer);
        return QByteArray(reinterpret_cast<const char *>(&in->sin_addr), 4);
    }
    if (address.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&address);
        const auto *bytes = reinterpret_cast<const char *>(&in6->sin6_addr);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            ::inet_ntop(AF_INET, bytes + 12, buffer, sizeof buffer);
            *text = QString::fromLatin1(buffer);
            return QByteArray(bytes + 12, 4);
        }
        ::inet_ntop(AF_INET6, &in6->sin6_addr, buffer, sizeof buffer);
        *text = QString::fromLatin1(buffer);
        return QByteArray(bytes, 8);
    }
    *text = QStringLiteral("?");
    return QByteArray();
}
#endif
} // namespace

QtHttpServerWrapper::QtHttpServerWrapper(QObject *parent)
    : QTcpServer(parent)
{
    m_retry.setSingleShot(true);
    m_retry.setInterval(AcceptRetryDelay);
    connect(&m_retry, &QTimer::timeout, this, &QtHttpServerWrapper::onRetry);
    connect(this, &QTcpServer::acceptError, this, &QtHttpServerWrapper::onAcceptError);
}

QtHttpServerWrapper::~QtHttpServerWrapper()
{
    // Before QTcpServer closes the descriptor it watches.
    delete m_notifier;
}

void QtHttpServerWrapper::setMaxConnections(int count)
{
    m_maxConnections = qMax(1, count);
    update();
}

void QtHttpServerWrapper::setConnectionCount(int count)
{
    const bool closed = count < m_connections;
    m_connections = count;
    // A closed connection freed a descriptor: no need to wait for the retry.
    if (closed && m_failing) {
        m_retry.stop();
        m_failing = false;
    }
    update();
}

void QtHttpServerWrapper::release(QTcpSocket *socket)
{
    const auto it = m_peerOf.find(socket);
    if (it == m_peerOf.end())
        return;
    const auto count = m_perPeer.find(it.value());
    if (count != m_perPeer.end() && --count.value() <= 0)
        m_perPeer.erase(count);
    m_peerOf.erase(it);
}

void QtHttpServerWrapper::listening()
{
#ifdef Q_OS_UNIX
    dropNotifier();
    if (isListening()) {
        // QTcpServer's own accepting stays off; this one reads accept's errors.
        pauseAccepting();
        m_notifier = new QSocketNotifier(socketDescriptor(), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &QtHttpServerWrapper::onReadable);
    }
#endif
    update();
}

void QtHttpServerWrapper::dropNotifier()
{
    if (!m_notifier)
        return;
    // Possibly from inside its own signal (a handler stopping the server):
    // off now, deleted once it has returned.
    m_notifier->setEnabled(false);
    m_notifier->deleteLater();
    m_notifier = nullptr;
}

void QtHttpServerWrapper::stopListening()
{
    dropNotifier();
    m_retry.stop();
    m_failing = false;
    close();
}

void QtHttpServerWrapper::update()
{
    const bool full = m_connections >= m_maxConnections;
    if (full != m_full) {
        m_full = full;
        if (full)
            qWarning().noquote() << QStringLiteral("  Connection limit reached (%1), not accepting").arg(m_maxConnections);
        else
            qWarning().noquote() << QStringLiteral("  Accepting connections again (%1 open)").arg(m_connections);
    }
    const bool accept = !m_full && !m_failing;
    if (m_notifier) {
        m_notifier->setEnabled(accept);
        return;
    }
    // QTcpServer accepts in a loop as long as the kernel has connections
    // waiting and its queue of pending connections is below this maximum:
    // a maximum of 0 ends the loop before the next accept; pausing keeps
    // the listening socket from being watched at all.
    setMaxPendingConnections(accept ? PendingWhileAccepting : 0);
    if (!isListening())
        return;
    if (accept)
        resumeAccepting();
    else
        pauseAccepting();
}

void QtHttpServerWrapper::acceptFailed(const QString &reason)
{
    // Without a pause the socket stays readable and accepting fails again
    // at once, at full speed.
    if (!m_failLogged) {
        m_failLogged = true;
        qWarning().noquote() << QStringLiteral("  Cannot accept connections (%1), retrying").arg(reason);
    }
    m_failing = true;
    m_retry.start();
    update();
}

void QtHttpServerWrapper::onAcceptError(QAbstractSocket::SocketError error)
{
    Q_UNUSED(error)
    // QTcpServer's own loop (where this class does not accept by itself)
    // has stopped watching the socket; without a retry it would never
    // accept again.
    acceptFailed(errorString());
}

void QtHttpServerWrapper::onRetry()
{
    m_failing = false;
    update();
}

void QtHttpServerWrapper::onReadable()
{
#ifdef Q_OS_UNIX
    const QPointer<QtHttpServerWrapper> self(this);
    for (int i = 0; i < AcceptBatch && self && m_notifier && m_notifier->isEnabled(); ++i) {
        sockaddr_storage address {};
        socklen_t length = sizeof address;
        const int handle = ::accept4(int(socketDescriptor()), reinterpret_cast<sockaddr *>(&address), &length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (handle < 0) {
            const int error = errno;
            // A connection that was reset while it waited, or a signal.
            if (error == EINTR || error == ECONNABORTED || error == EPROTO)
                continue;
            if (error != EAGAIN && error != EWOULDBLOCK)
                acceptFailed(QString::fromLocal8Bit(std::strerror(error)));
            return;
        }
        QString peerText;
        const QByteArray peer = peerKey(address, &peerText);
        if (m_perPeer.value(peer) >= maxPerAddress()) {
            refuse(handle, peerText);
            continue;
        }
        adopt(handle, peer);
        emit newConnection();
    }
#endif
}

void QtHttpServerWrapper::refuse(int handle, const QString &peerText)
{
#ifdef Q_OS_UNIX
    ::close(handle);
#endif
    quint64 skipped = 0;
    if (!m_refusalLog.allow(&skipped))
        return;
    if (skipped > 0)
        qWarning().noquote() << QStringLiteral("  ... %1 more refused connections not logged").arg(skipped);
    qWarning().noquote() << QStringLiteral("  Too many connections from %1 (%2), refused").arg(peerText).arg(maxPerAddress());
}

QTcpSocket *QtHttpServerWrapper::nextPendingConnection()
{
    QTcpSocket *socket = QTcpServer::nextPendingConnection();
    // QTcpServer turns its own accepting back on whenever its queue gets
    // shorter; here it stays off.
    if (m_notifier)
        pauseAccepting();
    return socket;
}

void QtHttpServerWrapper::incomingConnection(qintptr handle)
{
    adopt(handle, QByteArray());
}

void QtHttpServerWrapper::adopt(qintptr handle, const QByteArray &peer)
{
    if (m_failLogged) {
        m_failLogged = false;
        qWarning().noquote() << QStringLiteral("  Accepting connections again (%1 open)").arg(m_connections);
    }
    QTcpSocket *socket = m_useSecure ? new QSslSocket(this) : new QTcpSocket(this);
    if (!socket->setSocketDescriptor(handle, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        delete socket;
#ifdef Q_OS_UNIX
        // Not adopted, so nobody else will close it.
        ::close(int(handle));
#endif
        return;
    }
    if (!peer.isEmpty()) {
        m_peerOf.insert(socket, peer);
        ++m_perPeer[peer];
    }
    addPendingConnection(socket);
}
