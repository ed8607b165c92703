#include "SimServer.h"

#include "SimConnection.h"

#include <QDebug>
#include <QHostAddress>
#include <QTcpSocket>

SimServer::SimServer(const SimConfig &config, QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_simulator(config)
{
    connect(&m_server, &QTcpServer::newConnection, this, &SimServer::onNewConnection);
}

// Removing this object as receiver first means a closed signal sent while a connection is being
// deleted cannot reach the lambda that erases from m_connections while qDeleteAll is still walking
// that set.
SimServer::~SimServer()
{
    // Connections are children; they go first, before the simulator they use.
    for (SimConnection *c : qAsConst(m_connections))
        disconnect(c, nullptr, this, nullptr);
    qDeleteAll(m_connections);
    m_connections.clear();
}

bool SimServer::listen()
{
    return m_server.listen(QHostAddress::LocalHost, m_config.port);
}

int SimServer::hungCount() const
{
    int n = 0;
    for (const SimConnection *c : m_connections)
        n += c->isHung() ? 1 : 0;
    return n;
}

void SimServer::onNewConnection()
{
    // One newConnection signal can stand for several queued sockets, so the loop drains the queue
    // until nextPendingConnection returns null.
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        // With maxConnections at 2 and two open, a third socket is aborted at once rather than
        // queued.
        if (m_connections.size() >= m_config.maxConnections) {
            if (m_config.verbose)
                qInfo().noquote() << QStringLiteral("connection refused: %1 open").arg(m_connections.size());
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto *connection = new SimConnection(socket, &m_simulator, m_config.idleTimeoutMs, m_config.verbose, this);
        m_connections.insert(connection);
        connect(connection, &SimConnection::closed, this,
                [this](SimConnection *c) { m_connections.remove(c); });
    }
}
