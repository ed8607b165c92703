#pragma once

#include <QByteArray>
#include <QObject>
#include <QThread>

class Config;
class Packet;
class ZeroMQ;
struct SiteData;

// The service's side of the conversation with Central. Owns the transport
// and the worker thread that runs its receive loop; decodes every received
// payload on the main thread and acts on it: answers pings, asks for a new
// registration when Central's probe number changes, stores a pushed
// configuration and writes the IO pages of GENERATE_IO.
class CommandManager : public QObject
{
    Q_OBJECT
public:
    explicit CommandManager(QObject *parent = nullptr);
    ~CommandManager() override;

    void sendPong();
    void sendPacket(const Packet &packet);

    // The random number of this instance, sent in every pong.
    qint32 pongNumber() const { return instanceNumber; }
    // True while the worker thread runs.
    bool isLinkRunning() const { return thread.isRunning(); }

signals:
    void startZmqEventLoop();
    void configUpdated();
    void pingError();

public slots:
    void start();
    void stop();
    void handleStarted();
    void handleTopicMessage(QByteArray topic, QByteArray data);
    // Sends the registration hello.
    void registerService();

private:
    // Sets up the link in clear (serverPublicKey empty) or CURVE; false when
    // the link must stay down (a malformed key, an unusable key file).
    bool configureEncryption(const Config &config);
    void trimAfterwards();
    void storeConfiguration(const SiteData &site);
    void generateIo(const QStringList &args);

    ZeroMQ *zmq;
    QThread thread;
    qint32 lastPingNumber = 0;
    qint32 instanceNumber = 0;
};
