#include "QtHttpServerWrapper.h"

#include <QDebug>
#include <QSslSocket>
#include <QTcpSocket>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {
// QTcpServer's own default.
constexpr int PendingWhileAccepting = 30;
} // namespace

QtHttpServerWrapper::QtHttpServerWrapper(QObject *parent)
    : QTcpServer(parent)
{
    m_retry.setSingleShot(true);
    m_retry.setInterval(AcceptRetryDelay);
    connect(&m_retry, &QTimer::timeout, this, &QtHttpServerWrapper::onRetry);
    connect(this, &QTcpServer::acceptError, this, &QtHttpServerWrapper::onAcceptError);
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

void QtHttpServerWrapper::listening()
{
    update();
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

void QtHttpServerWrapper::onAcceptError(QAbstractSocket::SocketError error)
{
    Q_UNUSED(error)
    // QTcpServer has stopped watching the socket; without a retry it would
    // never accept again.
    if (!m_failLogged) {
        m_failLogged = true;
        qWarning().noquote() << QStringLiteral("  Cannot accept connections (%1), retrying").arg(errorString());
    }
    m_failing = true;
    m_retry.start();
    update();
}

void QtHttpServerWrapper::onRetry()
{
    m_failing = false;
    update();
}

void QtHttpServerWrapper::incomingConnection(qintptr handle)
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
    addPendingConnection(socket);
}
