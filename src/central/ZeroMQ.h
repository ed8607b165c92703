#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

// The transport of the Central link: a SUB socket receiving what Central
// publishes for services and a PUSH socket for the service's own packets,
// both on a context of its own, in clear or, with a server key, as CURVE
// clients that accept only that server. start() runs the receive loop on
// the thread the object lives on; stop() may be called from any other
// thread and ends that loop.
//
// The loop owns both sockets: it watches them through libzmq's monitor
// (LinkWatch) and opens a socket again after a failure, since libzmq gives
// a connection up for good after a protocol error. send() hands packets to
// the loop through a bounded in-process queue and never waits.
class ZeroMQ : public QObject
{
    Q_OBJECT
public:
    explicit ZeroMQ(QObject *parent = nullptr);
    ~ZeroMQ() override;

    // Both are stored for the next start().
    void setSubscription(const QString &endpoint, const QString &topic);
    void setPushEndpoint(const QString &endpoint);
    // Central's public key and this service's pair (Z85); all empty: clear.
    void setCurve(const QByteArray &serverKey, const QByteArray &publicKey, const QByteArray &secretKey);

    // Messages larger than this are refused by the receiving socket.
    static constexpr qint64 MaxMessageBytes = 8 * 1024 * 1024;

    // True between the sockets being connected and the loop having closed them.
    bool isRunning() const;

signals:
    void started();
    void topicMsgReceived(QByteArray topic, QByteArray msg);

public slots:
    void start();
    void stop();
    void send(QByteArray buf);

private:
    struct Private;
    std::shared_ptr<Private> d;
};
