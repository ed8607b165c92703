#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <zmq.hpp>

class QSocketNotifier;

// Central's two sockets: a PUB socket on which it publishes to the services
// under the topic "services", and a PULL socket collecting what they send.
// Received payloads are read either blocking (receive) or from the event
// loop (watch, then the received signal).
class CentralEndpoint : public QObject
{
    Q_OBJECT
public:
    explicit CentralEndpoint(QObject *parent = nullptr);
    ~CentralEndpoint() override;

    // Makes both sockets CURVE servers with this secret key (Z85); call
    // before bind(). Without it they run in clear.
    void setCurveServer(const QByteArray &secretKey);
    // The sockets' context, for a ZAP handler beside them.
    zmq::context_t &context() { return m_context; }

    // Binds both sockets on the address; port 0 takes a free port.
    bool bind(const QString &address, quint16 pubPort, quint16 pullPort, QString *error = nullptr);

    QString pubEndpoint() const { return m_pubEndpoint; }
    QString pullEndpoint() const { return m_pullEndpoint; }
    quint16 pubPort() const;
    quint16 pullPort() const;

    // One message of two frames: the topic "services", then the payload.
    bool publish(const QByteArray &payload);
    // One message of the given frames, as they are.
    bool publishFrames(const QList<QByteArray> &frames);

    // Waits up to timeoutMs for the next payload from a service.
    bool receive(QByteArray *payload, int timeoutMs);

    // Hands every payload to the received signal from the event loop.
    void watch();

signals:
    void received(QByteArray payload);

private:
    void drain();

    zmq::context_t m_context;
    zmq::socket_t m_pub;
    zmq::socket_t m_pull;
    QString m_pubEndpoint;
    QString m_pullEndpoint;
    QSocketNotifier *m_notifier = nullptr;
};
