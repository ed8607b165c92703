#pragma once

#include "DvrSimulator.h"
#include "SimConfig.h"

#include <QObject>
#include <QSet>
#include <QTcpServer>

class SimConnection;

// Listens on 127.0.0.1 for one simulated DVR and hands each connection to
// a SimConnection; refuses connections beyond the configured maximum.
class SimServer : public QObject
{
    Q_OBJECT
public:
    explicit SimServer(const SimConfig &config, QObject *parent = nullptr);
    ~SimServer() override;

    bool listen();
    quint16 port() const { return m_server.serverPort(); }
    QString errorString() const { return m_server.errorString(); }
    int connectionCount() const { return m_connections.size(); }
    int hungCount() const;
    DvrSimulator *simulator() { return &m_simulator; }

private:
    void onNewConnection();

    SimConfig m_config;
    DvrSimulator m_simulator;
    QTcpServer m_server;
    QSet<SimConnection *> m_connections;
};
