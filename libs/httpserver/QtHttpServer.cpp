#include "QtHttpServer.h"

#include "QtHttpClientWrapper.h"
#include "QtHttpReply.h"
#include "QtHttpRequest.h"
#include "QtHttpServerWrapper.h"

#include <QDebug>
#include <QHostAddress>
#include <QMetaType>
#include <QTcpSocket>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

QtHttpServer::QtHttpServer(QObject *parent)
    : QObject(parent)
    , m_serverName(defaultServerName())
    , m_serverNameUtf8(m_serverName.toUtf8())
    , m_listener(new QtHttpServerWrapper(this))
{
    // The TLS slots can be invoked through the meta-object system.
    qRegisterMetaType<QSslKey>("QSslKey");
    qRegisterMetaType<QList<QSslCertificate>>("QList<QSslCertificate>");
    qRegisterMetaType<QSslError>("QSslError");
    qRegisterMetaType<QList<QSslError>>("QList<QSslError>");
    qRegisterMetaType<QSslSocket::SslMode>("QSslSocket::SslMode");

    connect(m_listener, &QtHttpServerWrapper::newConnection, this, &QtHttpServer::onClientConnected);
}

QtHttpServer::~QtHttpServer()
{
    // Sockets that go with the listener report their disconnection while
    // dying; this object must not hear of it half destroyed.
    for (auto it = m_clients.cbegin(); it != m_clients.cend(); ++it) {
        it.key()->disconnect(this);
        delete it.value();
    }
    m_clients.clear();
    delete m_listener;
}

quint16 QtHttpServer::serverPort() const
{
    return m_listener->serverPort();
}

QString QtHttpServer::errorString() const
{
    return m_listener->errorString();
}

bool QtHttpServer::isListening() const
{
    return m_listener->isListening();
}

void QtHttpServer::start(quint16 port)
{
    if (!m_listener->listen(m_listenAddress, port)) {
        emit error(m_listener->errorString());
        return;
    }
#ifdef Q_OS_UNIX
    // QTcpServer queues only 50 connections not yet accepted; a burst of
    // clients (a wall of viewers reconnecting) would see theirs dropped and
    // retried seconds later. Listening again raises the queue to the system's
    // maximum.
    ::listen(int(m_listener->socketDescriptor()), SOMAXCONN);
#endif
    m_listener->listening();
    emit started(m_listener->serverPort());
}

void QtHttpServer::stop()
{
    if (m_listener->isListening()) {
        m_listener->stopListening();
        emit stopped();
    }
}

int QtHttpServer::maxConnections() const
{
    return m_listener->maxConnections();
}

void QtHttpServer::setMaxConnections(int count)
{
    m_listener->setMaxConnections(count);
}

int QtHttpServer::maxConnectionsPerAddress() const
{
    return m_listener->maxPerAddress();
}

void QtHttpServer::logBadHeaderLine(const QByteArray &line)
{
    quint64 skipped = 0;
    if (!m_badRequestLog.allow(&skipped))
        return;
    if (skipped > 0)
        qWarning().noquote() << QStringLiteral("  ... %1 more bad requests not logged").arg(skipped);
    // Cut: a client can send kilobytes of line per request.
    if (line.size() > LoggedLineLength)
        qWarning().nospace() << "Error : incorrect HTTP headers line : " << line.left(LoggedLineLength) << " ... ("
                             << line.size() << " bytes)";
    else
        qWarning() << "Error : incorrect HTTP headers line :" << line;
}

void QtHttpServer::setServerName(const QString &serverName)
{
    m_serverName = serverName;
    m_serverNameUtf8 = serverName.toUtf8();
}

void QtHttpServer::setUseSecure(bool ssl)
{
    m_useSecure = ssl;
    m_listener->setUseSecure(ssl);
}

void QtHttpServer::onClientConnected()
{
    while (m_listener->hasPendingConnections()) {
        QTcpSocket *socket = m_listener->nextPendingConnection();
        if (!socket)
            continue;
        connect(socket, &QTcpSocket::disconnected, this, &QtHttpServer::onClientDisconnected);

        auto *ssl = m_useSecure ? qobject_cast<QSslSocket *>(socket) : nullptr;
        if (ssl) {
            connect(ssl, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this,
                    &QtHttpServer::onClientSslErrors);
            connect(ssl, &QSslSocket::encrypted, this, &QtHttpServer::onClientSslEncrypted);
            connect(ssl, &QSslSocket::peerVerifyError, this, &QtHttpServer::onClientSslPeerVerifyError);
            connect(ssl, &QSslSocket::modeChanged, this, &QtHttpServer::onClientSslModeChanged);
            ssl->setLocalCertificateChain(m_certificates);
            ssl->setPrivateKey(m_privateKey);
            ssl->setPeerVerifyMode(QSslSocket::AutoVerifyPeer);
            // Nothing older: TLS 1.0 and 1.1 are broken and browsers dropped them.
            ssl->setProtocol(QSsl::TlsV1_2OrLater);
        }

        auto *client = new QtHttpClientWrapper(socket, this);
        m_clients.insert(socket, client);
        m_listener->setConnectionCount(m_clients.size());
        emit clientConnected(client->guid());

        // Started once the client is registered: a handshake that fails at
        // once still unregisters it through the socket's disconnection.
        if (ssl)
            ssl->startServerEncryption();
    }
}

void QtHttpServer::onClientDisconnected()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    QtHttpClientWrapper *client = m_clients.take(socket);
    if (!client)
        return;
    m_listener->release(socket);
    m_listener->setConnectionCount(m_clients.size());
    emit clientDisconnected(client->guid());
    client->deleteLater();
    socket->deleteLater();
}
