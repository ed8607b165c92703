#pragma once

#include "zmqIPC_Connection.h"

// The hub side of the IPC channel: a ROUTER socket bound to the endpoint that
// addresses each peer by its identity. A peer that reconnects under an
// identity already held takes it over (ROUTER_HANDOVER), so a restarted peer
// is reachable at once; a message to an identity nobody holds is dropped.
class zmqIPC_Master : public zmqIPC_Connection
{
    Q_OBJECT
public:
    explicit zmqIPC_Master(const QString &endpoint, QObject *parent = nullptr);

    // Sends message to the peer registered under identity. False only when
    // there is no socket or the send would block; a message to a stranger or
    // to a peer whose queue is full is dropped and still counts as sent.
    bool send(const QString &identity, const QString &message);

    // Largest frame a peer may send; a peer that sends more is disconnected
    // by the library. The channel carries short text commands only.
    static constexpr qint64 maxFrameSize() { return 256 * 1024; }

protected slots:
    void readAll() override;
    bool createSocket() override;
};
