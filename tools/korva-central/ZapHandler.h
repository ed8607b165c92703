#pragma once

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>

#include <zmq.hpp>

class QSocketNotifier;

// Central's gate for CURVE clients: a ZAP handler (ZeroMQ's authentication
// protocol, on inproc://zeromq.zap.01 of the sockets' context) that accepts
// only the service public keys of an allow list. Runs on the event loop.
class ZapHandler : public QObject
{
    Q_OBJECT
public:
    ZapHandler(zmq::context_t &context, const QSet<QByteArray> &allowed, QObject *parent = nullptr);
    ~ZapHandler() override;

    // Binds the handler; it must exist before the sockets take connections.
    bool start(QString *error);

    // The allow list: one Z85 public key a line, '#' starts a comment. False
    // with the line's number and the fault otherwise.
    static bool parseAllowList(const QByteArray &text, QSet<QByteArray> *keys, QString *error);

signals:
    // A client key (Z85) that is not on the list, and the peer's address.
    void refused(QByteArray key, QString address);
    void accepted(QByteArray key, QString address);

private:
    void drain();
    void answer(const std::vector<zmq::message_t> &request);

    zmq::socket_t m_socket;
    QSet<QByteArray> m_allowed;
    QSocketNotifier *m_notifier = nullptr;
};
