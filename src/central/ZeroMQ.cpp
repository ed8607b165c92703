#include "ZeroMQ.h"

#include <QDebug>
#include <QThread>

#include <atomic>
#include <string>

#include <zmq.hpp>

namespace {

// Pause after an unexpected receive failure, so a socket that keeps failing
// cannot turn the loop into a busy loop.
constexpr unsigned long ErrorPauseMs = 100;

QString errorText(const zmq::error_t &e)
{
    return QStringLiteral("%1 (%2)").arg(QString::fromLocal8Bit(e.what()), QString::number(e.num()));
}

} // namespace

// The worker thread creates the sockets and runs the loop; stop() comes from
// another thread. Two handles are shared between them and are atomic:
// `context`, published only after every socket has been created on it (so
// stop() never terminates it while a socket is being created, and never
// frees it under the worker's feet), and `pushSocket`, used by send() on the
// owner's thread once a packet has arrived.
struct ZeroMQ::Private
{
    std::string topic;
    std::string subEndpoint;
    std::string pushEndpoint;
    std::atomic<zmq::context_t *> context{nullptr};
    zmq::socket_t *subSocket = nullptr;  // worker thread only
    std::atomic<zmq::socket_t *> pushSocket{nullptr};
    std::atomic<bool> running{false};
    std::atomic<bool> active{false};

    ~Private()
    {
        delete pushSocket.exchange(nullptr);
        delete subSocket;
        delete context.exchange(nullptr);  // terminates it
    }
};

ZeroMQ::ZeroMQ(QObject *parent)
    : QObject(parent), d(std::make_shared<Private>())
{
}

ZeroMQ::~ZeroMQ() = default;

void ZeroMQ::setSubscription(const QString &endpoint, const QString &topic)
{
    d->subEndpoint = endpoint.toUtf8().toStdString();
    d->topic = topic.toUtf8().toStdString();
}

void ZeroMQ::setPushEndpoint(const QString &endpoint)
{
    d->pushEndpoint = endpoint.toUtf8().toStdString();
}

bool ZeroMQ::isRunning() const
{
    return d->active;
}

void ZeroMQ::start()
{
    // From here on a stop() ends this run, wherever it catches it.
    d->running = true;

    // Until the sockets exist the context is ours alone: a kept one is taken
    // back from the shared handle, a new one is not yet published.
    zmq::context_t *context = d->context.exchange(nullptr);
    std::unique_ptr<zmq::socket_t> subSocket;
    std::unique_ptr<zmq::socket_t> pushSocket;
    try {
        if (!context)
            context = new zmq::context_t(1, 1023);
        subSocket = std::make_unique<zmq::socket_t>(*context, zmq::socket_type::sub);
        subSocket->set(zmq::sockopt::subscribe, d->topic);
        subSocket->set(zmq::sockopt::linger, 0);
        subSocket->connect(d->subEndpoint);
        pushSocket = std::make_unique<zmq::socket_t>(*context, zmq::socket_type::push);
        pushSocket->set(zmq::sockopt::linger, 0);
        pushSocket->connect(d->pushEndpoint);
    } catch (const zmq::error_t &e) {
        qDebug() << "void ZeroMQ::start()";
        qDebug() << QStringLiteral("  Can't open the sockets: %1").arg(errorText(e));
        pushSocket.reset();
        subSocket.reset();
        if (context)
            d->context.store(context);  // kept for the next start or the destructor
        return;
    }

    d->subSocket = subSocket.release();
    d->context.store(context);
    // A stop() that came before the context was published did not see it;
    // the loop below is then skipped. One that comes later terminates the
    // context and waits (blocking its thread) until the sockets are closed,
    // so send() never meets a PUSH socket being closed.
    if (d->running) {
        d->pushSocket.store(pushSocket.release());
        d->active = true;
        emit started();
    }

    zmq::socket_t &sub = *d->subSocket;
    while (d->running) {
        try {
            zmq::message_t first;
            if (!sub.recv(first, zmq::recv_flags::none))
                continue;  // EAGAIN: nothing to hand over
            while (sub.get(zmq::sockopt::rcvmore)) {
                zmq::message_t part;
                if (!sub.recv(part, zmq::recv_flags::none))
                    continue;  // EAGAIN: receive that frame again
                emit topicMsgReceived(QByteArray(first.data<char>(), int(first.size())),
                                      QByteArray(part.data<char>(), int(part.size())));
            }
        } catch (const zmq::error_t &e) {
            if (e.num() == ETERM)
                continue;  // the context is being terminated: running says whether to go on
            qDebug() << "void ZeroMQ::start()";
            qDebug() << QStringLiteral("  Receive failed: %1").arg(errorText(e));
            if (d->running)
                QThread::msleep(ErrorPauseMs);
        }
    }

    delete d->subSocket;
    d->subSocket = nullptr;
    delete d->pushSocket.exchange(nullptr);
    pushSocket.reset();
    d->active = false;
}

void ZeroMQ::stop()
{
    d->running = false;
    // Terminating the context makes the blocking receive fail with ETERM and
    // returns once the loop has closed both sockets (linger 0: at once).
    delete d->context.exchange(nullptr);
}

void ZeroMQ::send(QByteArray buf)
{
    zmq::socket_t *push = d->pushSocket.load();
    if (!push) {
        qDebug() << "void ZeroMQ::send(QByteArray)";
        qDebug() << "  No PUSH socket, packet dropped";
        return;
    }
    try {
        zmq::message_t message(buf.constData(), size_t(buf.size()));
        // Never block the caller's event loop: a collector that stopped
        // reading makes the queue fill up, and the packet is dropped.
        if (!push->send(message, zmq::send_flags::dontwait)) {
            qDebug() << "void ZeroMQ::send(QByteArray)";
            qDebug() << "  Send queue full, packet dropped";
        }
    } catch (const zmq::error_t &e) {
        qDebug() << "void ZeroMQ::send(QByteArray)";
        qDebug() << QStringLiteral("  Send failed: %1").arg(errorText(e));
    }
}
