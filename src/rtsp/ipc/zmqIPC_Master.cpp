/*
 * Implements the ROUTER end of the IPC channel on the shared context. createSocket binds a socket
 * that hands an identity over to a reconnecting peer and caps incoming frame size. readAll drains
 * queued messages in batches and emits each one as a sender identity plus text, and send addresses
 * one peer by putting its identity frame first. All receives and sends are non-blocking, and
 * library errors are logged, not propagated.
 */
#include "zmqIPC_Master.h"

#include "zmq_Context.h"

#include <QDebug>

#include <zmq.hpp>

zmqIPC_Master::zmqIPC_Master(const QString &endpoint, QObject *parent)
    : zmqIPC_Connection(endpoint, parent)
{
}

bool zmqIPC_Master::createSocket()
{
    // Options are set before bind, so the first peer to connect already sees them.
    auto router = std::make_shared<zmq::socket_t>(zmq_Context::instance().context(), zmq::socket_type::router);
    setSocket(router);
    router->set(zmq::sockopt::router_handover, true);
    router->set(zmq::sockopt::maxmsgsize, int64_t(maxFrameSize()));
    router->bind(endpoint().toUtf8().toStdString());
    return true;
}

void zmqIPC_Master::readAll()
{
    if (!socket() || !hasInput("virtual void zmqIPC_Master::readAll()"))
        return;

    for (int handled = 0; handled < maxBatch(); ++handled) {
        zmq::message_t sender;
        zmq::message_t payload;
        int frames = 0;
        try {
            // One complete message, frame by frame; frames past the payload
            // are read and dropped. Multipart messages arrive whole, so only
            // the first receive can find the socket empty.
            bool more = true;
            while (more) {
                zmq::message_t frame;
                if (!socket()->recv(frame, zmq::recv_flags::dontwait)) {
                    if (frames == 0)
                        return;  // drained
                    break;
                }
                more = frame.more();
                // Frame 0 is the identity ROUTER prepends for the sending peer and frame 1 is the
                // text. In a three-frame message, only the first two frames are kept.
                if (frames == 0)
                    sender.move(frame);
                else if (frames == 1)
                    payload.move(frame);
                ++frames;
            }
        } catch (const zmq::error_t &e) {
            qDebug() << "virtual void zmqIPC_Master::readAll()";
            qDebug() << "  Exception: " << e.what();
            return;
        }
        // A message with only the identity frame is skipped but still counts toward the batch.
        if (frames < 2)
            continue;
        emit messageReceived(QString::fromUtf8(sender.data<char>(), int(sender.size())),
                             QString::fromUtf8(payload.data<char>(), int(payload.size())));
        if (!socket())
            return;  // a receiver stopped the channel
    }
    // Batch used up: leave the rest to a later pass so the event loop breathes.
    scheduleRead();
}

bool zmqIPC_Master::send(const QString &identity, const QString &message)
{
    if (!socket())
        return false;
    const QByteArray id = identity.toUtf8();
    const QByteArray text = message.toUtf8();
    bool sent = false;
    try {
        // The identity frame goes first with sndmore, then the text. If the first part can't go
        // out, the text is never attempted and sent stays false.
        if (socket()->send(zmq::const_buffer(id.constData(), size_t(id.size())),
                           zmq::send_flags::sndmore | zmq::send_flags::dontwait))
            sent = bool(socket()->send(zmq::const_buffer(text.constData(), size_t(text.size())),
                                       zmq::send_flags::dontwait));
    } catch (const zmq::error_t &e) {
        qDebug() << "bool zmqIPC_Master::send(QString, QString)";
        qDebug() << "  Exception: " << e.what();
    }
    afterSend();
    return sent;
}
