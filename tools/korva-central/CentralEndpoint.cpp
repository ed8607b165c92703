#include "CentralEndpoint.h"

#include <QSocketNotifier>

#include <chrono>

namespace {

const QByteArray Topic = QByteArrayLiteral("services");

quint16 portOf(const QString &endpoint)
{
    return quint16(endpoint.mid(endpoint.lastIndexOf(QLatin1Char(':')) + 1).toUInt());
}

} // namespace

CentralEndpoint::CentralEndpoint(QObject *parent)
    : QObject(parent), m_context(1), m_pub(m_context, zmq::socket_type::pub),
      m_pull(m_context, zmq::socket_type::pull)
{
    // Nothing published is dropped for a slow subscriber: the queue grows instead.
    m_pub.set(zmq::sockopt::sndhwm, 0);
    // Whatever is still queued at exit goes out within a second.
    m_pub.set(zmq::sockopt::linger, 1000);
    m_pull.set(zmq::sockopt::linger, 0);
    // A service sends a hello and pongs: nothing near this size.
    m_pull.set(zmq::sockopt::maxmsgsize, int64_t(1024 * 1024));
}

CentralEndpoint::~CentralEndpoint()
{
    delete m_notifier;
}

void CentralEndpoint::setCurveServer(const QByteArray &secretKey)
{
    for (zmq::socket_t *socket : {&m_pub, &m_pull}) {
        socket->set(zmq::sockopt::curve_server, true);
        socket->set(zmq::sockopt::curve_secretkey, secretKey.toStdString());
    }
}

bool CentralEndpoint::bind(const QString &address, quint16 pubPort, quint16 pullPort, QString *error)
{
    const auto endpoint = [&](quint16 port) {
        return QStringLiteral("tcp://%1:%2")
            .arg(address, port ? QString::number(port) : QStringLiteral("*"))
            .toStdString();
    };
    quint16 port = pubPort;
    try {
        m_pub.bind(endpoint(pubPort));
        m_pubEndpoint = QString::fromStdString(m_pub.get(zmq::sockopt::last_endpoint));
        port = pullPort;
        m_pull.bind(endpoint(pullPort));
        m_pullEndpoint = QString::fromStdString(m_pull.get(zmq::sockopt::last_endpoint));
    } catch (const zmq::error_t &e) {
        // Name the port: "Address already in use" alone does not say which.
        if (error)
            *error = QStringLiteral("port %1 on %2: %3").arg(QString::number(port), address, QString::fromLocal8Bit(e.what()));
        return false;
    }
    return true;
}

quint16 CentralEndpoint::pubPort() const
{
    return portOf(m_pubEndpoint);
}

quint16 CentralEndpoint::pullPort() const
{
    return portOf(m_pullEndpoint);
}

bool CentralEndpoint::publish(const QByteArray &payload)
{
    return publishFrames({Topic, payload});
}

bool CentralEndpoint::publishFrames(const QList<QByteArray> &frames)
{
    try {
        for (int i = 0; i < frames.size(); ++i) {
            const QByteArray &frame = frames.at(i);
            const auto flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
            m_pub.send(zmq::const_buffer(frame.constData(), size_t(frame.size())), flags);
        }
    } catch (const zmq::error_t &) {
        return false;
    }
    return true;
}

bool CentralEndpoint::receive(QByteArray *payload, int timeoutMs)
{
    try {
        zmq::pollitem_t item{m_pull.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, std::chrono::milliseconds(timeoutMs)) <= 0)
            return false;
        zmq::message_t message;
        if (!m_pull.recv(message, zmq::recv_flags::dontwait))
            return false;
        *payload = QByteArray(message.data<char>(), int(message.size()));
    } catch (const zmq::error_t &) {
        return false;
    }
    return true;
}

void CentralEndpoint::watch()
{
    if (m_notifier)
        return;
    m_notifier = new QSocketNotifier(qintptr(m_pull.get(zmq::sockopt::fd)), QSocketNotifier::Read);
    connect(m_notifier, &QSocketNotifier::activated, this, &CentralEndpoint::drain);
    // Messages that came before the notifier existed raised no edge.
    drain();
}

void CentralEndpoint::drain()
{
    // The descriptor only signals a change: read until the socket says
    // nothing is left, or the next message would raise no new edge.
    try {
        while (m_pull.get(zmq::sockopt::events) & ZMQ_POLLIN) {
            zmq::message_t message;
            if (!m_pull.recv(message, zmq::recv_flags::dontwait))
                break;
            emit received(QByteArray(message.data<char>(), int(message.size())));
        }
    } catch (const zmq::error_t &) {
    }
}
