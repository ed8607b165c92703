/*
 * Implements the DEALER end of the IPC channel. createSocket connects to the master's endpoint on
 * the shared context under the stored identity. readAll drains incoming frames in batches and
 * emits each one under the fixed sender name "master", and send queues one text frame without
 * blocking. As on the master side, library errors are logged and end the call, and reading stops
 * once a receiver has cleared the socket.
 */
#include "zmqIPC_Slave.h"

#include "zmq_Context.h"

#include <QDebug>

#include <zmq.hpp>

zmqIPC_Slave::zmqIPC_Slave(const QString &endpoint, const QString &identity, QObject *parent)
    : zmqIPC_Connection(endpoint, parent), m_identity(identity)
{
}

bool zmqIPC_Slave::createSocket()
{
    qDebug() << "virtual bool zmqIPC_Slave::createSocket()";
    qDebug() << QStringLiteral("  Creating DEALER socket with id %1...").arg(m_identity);
    auto dealer = std::make_shared<zmq::socket_t>(zmq_Context::instance().context(), zmq::socket_type::dealer);
    setSocket(dealer);
    const QByteArray id = m_identity.toUtf8();
    // The routing id must be set before connect; otherwise the master's ROUTER sees a generated
    // identity instead. This is the name the master passes to its send().
    dealer->set(zmq::sockopt::routing_id, zmq::const_buffer(id.constData(), size_t(id.size())));
    qDebug() << QStringLiteral("  Connecting to %1").arg(endpoint());
    dealer->connect(endpoint().toUtf8().toStdString());
    return true;
}

void zmqIPC_Slave::readAll()
{
    if (!socket() || !hasInput("virtual void zmqIPC_Slave::readAll()"))
        return;

    // Every frame is a message of its own, always from the master.
    for (int handled = 0; handled < maxBatch(); ++handled) {
        zmq::message_t frame;
        try {
            if (!socket()->recv(frame, zmq::recv_flags::dontwait))
                return;  // drained
        } catch (const zmq::error_t &e) {
            qDebug() << "virtual void zmqIPC_Slave::readAll()";
            qDebug() << "  Exception: " << e.what();
            return;
        }
        emit messageReceived(QStringLiteral("master"), QString::fromUtf8(frame.data<char>(), int(frame.size())));
        if (!socket())
            return;  // a receiver stopped the channel
    }
    scheduleRead();
}

bool zmqIPC_Slave::send(const QString &message)
{
    if (!socket())
        return false;
    const QByteArray text = message.toUtf8();
    bool sent = false;
    try {
        sent = bool(socket()->send(zmq::const_buffer(text.constData(), size_t(text.size())), zmq::send_flags::dontwait));
    } catch (const zmq::error_t &e) {
        qDebug() << "bool zmqIPC_Slave::send(QString)";
        qDebug() << "  Exception: " << e.what();
    }
    afterSend();
    return sent;
}
