#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

// The transport of the Central link: a SUB socket receiving what Central
// publishes for services and a PUSH socket for the service's own packets,
// both on a context of its own. start() runs the blocking receive loop on
// the thread the object lives on; stop() may be called from any other
// thread and ends that loop.
class ZeroMQ : public QObject
{
    Q_OBJECT
public:
    explicit ZeroMQ(QObject *parent = nullptr);
    ~ZeroMQ() override;

    // Both are stored for the next start().
    void setSubscription(const QString &endpoint, const QString &topic);
    void setPushEndpoint(const QString &endpoint);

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
