#include "QtHttpServerWrapper.h"

#include <QSslSocket>
#include <QTcpSocket>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

QtHttpServerWrapper::QtHttpServerWrapper(QObject *parent)
    : QTcpServer(parent)
{
}

void QtHttpServerWrapper::incomingConnection(qintptr handle)
{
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
