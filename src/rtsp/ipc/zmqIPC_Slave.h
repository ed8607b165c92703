#pragma once

#include "zmqIPC_Connection.h"

// The peer side of the IPC channel: a DEALER socket that connects to the
// endpoint under a fixed identity and talks only to the master. Used by the
// companion programs (watchdog, streamer); the service itself is the master.
class zmqIPC_Slave : public zmqIPC_Connection
{
    Q_OBJECT
public:
    zmqIPC_Slave(const QString &endpoint, const QString &identity, QObject *parent = nullptr);

    QString identity() const { return m_identity; }

    // Sends message to the master; false when there is no socket or the send
    // would block (the master is unreachable and the queue is full).
    bool send(const QString &message);

protected slots:
    void readAll() override;
    bool createSocket() override;

private:
    QString m_identity;
};
