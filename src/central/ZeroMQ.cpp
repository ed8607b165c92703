#include "ZeroMQ.h"

#include "LinkWatch.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QThread>

#include <array>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <string>

#include <zmq.hpp>

namespace {

// Pause after an unexpected receive failure, so a socket that keeps failing
// cannot turn the loop into a busy loop.
constexpr unsigned long ErrorPauseMs = 100;
// Packets waiting to go out: a hello and pongs are all the service sends.
constexpr int SendQueueLength = 100;
// Messages taken from the SUB socket in one pass, so the monitors are read
// between bursts.
constexpr int MessagesPerPass = 64;
// A peer that accepts the connection but does not speak ZMTP is given up
// after this long ("no answer"); so is a connect that gets no reply at all.
constexpr int HandshakeTimeoutMs = 5000;
constexpr int MonitoredEvents = ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_DISCONNECTED
                                | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_SUCCEEDED
                                | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;

std::atomic<int> inprocCounter{0};

std::string inprocName(const char *what)
{
    return "inproc://korva-central-" + std::string(what) + "-" + std::to_string(++inprocCounter);
}

QString errorText(const zmq::error_t &e)
{
    return QStringLiteral("%1 (%2)").arg(QString::fromLocal8Bit(e.what()), QString::number(e.num()));
}

// What the link connects to and with which keys; set before start().
struct LinkSettings
{
    std::string topic;
    std::string subEndpoint;
    std::string pushEndpoint;
    std::string serverKey;  // empty: clear
    std::string publicKey;
    std::string secretKey;
};

} // namespace

// The worker thread creates the sockets and runs the loop; stop() comes from
// another thread. Two handles are shared between them and are atomic:
// `context`, published only after the first sockets have been created on it
// (so stop() never terminates it while a socket is being created, and never
// frees it under the worker's feet), and `sendQueue`, the sending end of the
// in-process queue, used by send() on the owner's thread.
struct ZeroMQ::Private
{
    LinkSettings settings;
    std::atomic<zmq::context_t *> context{nullptr};
    std::atomic<zmq::socket_t *> sendQueue{nullptr};
    std::atomic<bool> running{false};
    std::atomic<bool> active{false};

    ~Private()
    {
        delete sendQueue.exchange(nullptr);
        delete context.exchange(nullptr);  // terminates it
    }
};

namespace {

// One socket of the link with its monitor; worker thread only.
struct LinkSocket
{
    std::unique_ptr<zmq::socket_t> socket;
    std::unique_ptr<zmq::socket_t> monitor;

    void close()
    {
        if (socket)
            zmq_socket_monitor(socket->handle(), nullptr, 0);
        monitor.reset();
        socket.reset();
    }

    // Watches `newSocket` through a monitor on `monitorAddress`, then connects
    // it to `endpoint`. The monitor is connected before the socket, so no
    // event is lost.
    void connect(zmq::context_t &context, std::unique_ptr<zmq::socket_t> newSocket, const std::string &monitorAddress,
                 const std::string &endpoint)
    {
        if (zmq_socket_monitor(newSocket->handle(), monitorAddress.c_str(), MonitoredEvents) != 0)
            throw zmq::error_t();
        auto newMonitor = std::make_unique<zmq::socket_t>(context, zmq::socket_type::pair);
        newMonitor->set(zmq::sockopt::linger, 0);
        newMonitor->connect(monitorAddress);
        newSocket->connect(endpoint);
        socket = std::move(newSocket);
        monitor = std::move(newMonitor);
    }

    // The next waiting event of the monitor, if any.
    bool nextEvent(uint16_t *event, uint32_t *value)
    {
        zmq::message_t head;
        while (monitor && monitor->recv(head, zmq::recv_flags::dontwait)) {
            zmq::message_t address;
            if (head.more())
                (void)monitor->recv(address, zmq::recv_flags::dontwait);
            if (head.size() < 6)
                continue;
            memcpy(event, head.data(), sizeof *event);
            memcpy(value, static_cast<const char *>(head.data()) + 2, sizeof *value);
            return true;
        }
        return false;
    }
};

// A socket of the link's kind with the options every one of them has.
std::unique_ptr<zmq::socket_t> linkSocket(zmq::context_t &context, bool sub, int64_t maxMessageBytes)
{
    auto socket = std::make_unique<zmq::socket_t>(context, sub ? zmq::socket_type::sub : zmq::socket_type::push);
    socket->set(zmq::sockopt::linger, 0);
    socket->set(zmq::sockopt::maxmsgsize, maxMessageBytes);
    socket->set(zmq::sockopt::handshake_ivl, HandshakeTimeoutMs);
    socket->set(zmq::sockopt::connect_timeout, HandshakeTimeoutMs);
    return socket;
}

// The worker's side of one run: the two link sockets, the receiving end of
// the send queue and the watch over them.
class Link
{
public:
    Link(zmq::context_t &context, const LinkSettings &d)
        : context(context), d(d), watch(!d.serverKey.empty())
    {
    }
    ~Link()
    {
        for (LinkSocket &s : sockets)
            s.close();
        for (LinkSocket &p : probes)
            p.close();
    }

    // A clear connection of the same kind to the same endpoint, watched for
    // whether its handshake completes (a plain server) or not. A SUB probe
    // subscribes to nothing and a PUSH probe sends nothing: no byte of the
    // service's own goes out.
    void openProbe(LinkWatch::Socket which)
    {
        LinkSocket &p = probes[which];
        p.close();
        const bool sub = which == LinkWatch::Sub;
        p.connect(context, linkSocket(context, sub, 1024), inprocName(sub ? "sub-probe" : "push-probe"),
                  sub ? d.subEndpoint : d.pushEndpoint);
    }

    void readProbe(LinkWatch::Socket which)
    {
        LinkSocket &p = probes[which];
        uint16_t event = 0;
        uint32_t value = 0;
        while (p.nextEvent(&event, &value)) {
            LinkWatch::ProbeResult result;
            if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED)
                result = LinkWatch::ProbeResult::Plain;
            else if (event == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL || event == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH
                     || (event == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL && (value == EPIPE || value == ECONNRESET)))
                result = LinkWatch::ProbeResult::NotPlain;
            else if (event == ZMQ_EVENT_CONNECT_RETRIED || event == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL)
                result = LinkWatch::ProbeResult::Unknown;
            else
                continue;
            p.close();
            apply(watch.onProbe(which, result));
            return;
        }
    }

    void open(LinkWatch::Socket which)
    {
        LinkSocket &s = sockets[which];
        s.close();
        const bool sub = which == LinkWatch::Sub;
        auto socket = linkSocket(context, sub, int64_t(ZeroMQ::MaxMessageBytes));
        if (sub)
            socket->set(zmq::sockopt::subscribe, d.topic);
        else
            socket->set(zmq::sockopt::sndhwm, SendQueueLength);
        if (!d.serverKey.empty()) {
            socket->set(zmq::sockopt::curve_serverkey, d.serverKey);
            socket->set(zmq::sockopt::curve_publickey, d.publicKey);
            socket->set(zmq::sockopt::curve_secretkey, d.secretKey);
        }
        s.connect(context, std::move(socket), inprocName(sub ? "sub-monitor" : "push-monitor"),
                  sub ? d.subEndpoint : d.pushEndpoint);
    }

    // Reads every waiting event of a socket's monitor.
    void readMonitor(LinkWatch::Socket which, qint64 nowMs)
    {
        uint16_t event = 0;
        uint32_t value = 0;
        while (sockets[which].nextEvent(&event, &value))
            apply(watch.onEvent(which, event, int(value), nowMs));
    }

    void apply(const LinkWatch::Actions &actions)
    {
        for (const QString &line : actions.lines)
            qDebug() << line;
        for (int i = 0; i < 2; ++i) {
            if (actions.close[i])
                sockets[i].close();
            if (actions.open[i] || actions.probe[i]) {
                try {
                    if (actions.probe[i])
                        openProbe(LinkWatch::Socket(i));
                    if (actions.open[i])
                        open(LinkWatch::Socket(i));
                } catch (const zmq::error_t &e) {
                    if (e.num() == ETERM)
                        throw;
                    qDebug() << "void ZeroMQ::start()";
                    qDebug() << QStringLiteral("  Can't open the sockets: %1").arg(errorText(e));
                }
            }
        }
    }

    zmq::context_t &context;
    const LinkSettings &d;
    LinkWatch watch;
    std::array<LinkSocket, 2> sockets;
    std::array<LinkSocket, 2> probes;
};

} // namespace

ZeroMQ::ZeroMQ(QObject *parent)
    : QObject(parent), d(std::make_shared<Private>())
{
}

ZeroMQ::~ZeroMQ() = default;

void ZeroMQ::setSubscription(const QString &endpoint, const QString &topic)
{
    d->settings.subEndpoint = endpoint.toUtf8().toStdString();
    d->settings.topic = topic.toUtf8().toStdString();
}

void ZeroMQ::setPushEndpoint(const QString &endpoint)
{
    d->settings.pushEndpoint = endpoint.toUtf8().toStdString();
}

void ZeroMQ::setCurve(const QByteArray &serverKey, const QByteArray &publicKey, const QByteArray &secretKey)
{
    d->settings.serverKey = serverKey.toStdString();
    d->settings.publicKey = publicKey.toStdString();
    d->settings.secretKey = secretKey.toStdString();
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
    std::unique_ptr<Link> link;
    std::unique_ptr<zmq::socket_t> queueIn;
    std::unique_ptr<zmq::socket_t> sendQueue;
    try {
        if (!context)
            context = new zmq::context_t(1, 1023);
        const std::string queueName = inprocName("send");
        queueIn = std::make_unique<zmq::socket_t>(*context, zmq::socket_type::pull);
        queueIn->set(zmq::sockopt::linger, 0);
        queueIn->set(zmq::sockopt::rcvhwm, SendQueueLength);
        queueIn->bind(queueName);
        sendQueue = std::make_unique<zmq::socket_t>(*context, zmq::socket_type::push);
        sendQueue->set(zmq::sockopt::linger, 0);
        sendQueue->set(zmq::sockopt::sndhwm, SendQueueLength);
        sendQueue->connect(queueName);
        link = std::make_unique<Link>(*context, d->settings);
        link->open(LinkWatch::Sub);
        link->open(LinkWatch::Push);
    } catch (const zmq::error_t &e) {
        qDebug() << "void ZeroMQ::start()";
        qDebug() << QStringLiteral("  Can't open the sockets: %1").arg(errorText(e));
        link.reset();
        sendQueue.reset();
        queueIn.reset();
        if (context)
            d->context.store(context);  // kept for the next start or the destructor
        return;
    }

    d->context.store(context);
    // A stop() that came before the context was published did not see it;
    // the loop below is then skipped. One that comes later terminates the
    // context and waits (blocking its thread) until the sockets are closed,
    // so send() never meets a queue socket being closed.
    if (d->running) {
        d->sendQueue.store(sendQueue.release());
        d->active = true;
        emit started();
    }

    QElapsedTimer clock;
    clock.start();
    while (d->running) {
        try {
            LinkSocket &sub = link->sockets[LinkWatch::Sub];
            LinkSocket &push = link->sockets[LinkWatch::Push];
            LinkSocket &subProbe = link->probes[LinkWatch::Sub];
            LinkSocket &pushProbe = link->probes[LinkWatch::Push];
            zmq_pollitem_t items[6] = {
                {queueIn->handle(), 0, ZMQ_POLLIN, 0},
                {sub.monitor ? sub.monitor->handle() : nullptr, 0, ZMQ_POLLIN, 0},
                {push.monitor ? push.monitor->handle() : nullptr, 0, ZMQ_POLLIN, 0},
                {sub.socket ? sub.socket->handle() : nullptr, 0, ZMQ_POLLIN, 0},
                {subProbe.monitor ? subProbe.monitor->handle() : nullptr, 0, ZMQ_POLLIN, 0},
                {pushProbe.monitor ? pushProbe.monitor->handle() : nullptr, 0, ZMQ_POLLIN, 0},
            };
            // Closed sockets are left out (a null socket with fd 0 would be
            // polled as a descriptor).
            zmq_pollitem_t *active[6];
            int count = 0;
            for (zmq_pollitem_t &item : items) {
                if (item.socket)
                    active[count++] = &item;
            }
            zmq_pollitem_t polled[6];
            for (int i = 0; i < count; ++i)
                polled[i] = *active[i];
            const qint64 deadline = link->watch.nextDeadline();
            const long timeout = deadline < 0 ? -1 : long(qMax<qint64>(0, deadline - clock.elapsed()));
            if (zmq_poll(polled, count, timeout) < 0)
                throw zmq::error_t();
            for (int i = 0; i < count; ++i)
                active[i]->revents = polled[i].revents;

            if (items[1].revents)
                link->readMonitor(LinkWatch::Sub, clock.elapsed());
            if (items[2].revents)
                link->readMonitor(LinkWatch::Push, clock.elapsed());
            if (items[4].revents)
                link->readProbe(LinkWatch::Sub);
            if (items[5].revents)
                link->readProbe(LinkWatch::Push);
            link->apply(link->watch.onTime(clock.elapsed()));

            if (items[3].revents && sub.socket) {
                zmq::socket_t &socket = *sub.socket;
                for (int n = 0; n < MessagesPerPass; ++n) {
                    zmq::message_t first;
                    if (!socket.recv(first, zmq::recv_flags::dontwait))
                        break;  // EAGAIN: nothing more to hand over
                    while (first.more()) {
                        zmq::message_t part;
                        if (!socket.recv(part, zmq::recv_flags::dontwait))
                            continue;  // EAGAIN: receive that frame again
                        emit topicMsgReceived(QByteArray(first.data<char>(), int(first.size())),
                                              QByteArray(part.data<char>(), int(part.size())));
                        if (!part.more())
                            break;
                    }
                }
            }

            if (items[0].revents) {
                zmq::message_t packet;
                while (queueIn->recv(packet, zmq::recv_flags::dontwait)) {
                    zmq::socket_t *out = push.socket.get();
                    if (!out) {
                        qDebug() << "void ZeroMQ::send(QByteArray)";
                        qDebug() << "  Central link down, packet dropped";
                    } else if (!out->send(packet, zmq::send_flags::dontwait)) {
                        qDebug() << "void ZeroMQ::send(QByteArray)";
                        qDebug() << "  Send queue full, packet dropped";
                    }
                }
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

    link.reset();
    queueIn.reset();
    delete d->sendQueue.exchange(nullptr);
    sendQueue.reset();
    d->active = false;
}

void ZeroMQ::stop()
{
    d->running = false;
    // Terminating the context makes the poll fail with ETERM and returns
    // once the loop has closed every socket (linger 0: at once).
    delete d->context.exchange(nullptr);
}

void ZeroMQ::send(QByteArray buf)
{
    zmq::socket_t *queue = d->sendQueue.load();
    if (!queue) {
        qDebug() << "void ZeroMQ::send(QByteArray)";
        qDebug() << "  No PUSH socket, packet dropped";
        return;
    }
    try {
        zmq::message_t message(buf.constData(), size_t(buf.size()));
        // Never block the caller's event loop: while the link cannot take
        // packets the queue fills up, and the packet is dropped.
        if (!queue->send(message, zmq::send_flags::dontwait)) {
            qDebug() << "void ZeroMQ::send(QByteArray)";
            qDebug() << "  Send queue full, packet dropped";
        }
    } catch (const zmq::error_t &e) {
        qDebug() << "void ZeroMQ::send(QByteArray)";
        qDebug() << QStringLiteral("  Send failed: %1").arg(errorText(e));
    }
}
