#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QSocketNotifier;

namespace zmq {
class socket_t;
}

// One end of the local IPC channel: a ZeroMQ socket in the process-wide
// context, driven by the owner's event loop through a read notifier on the
// socket's ZMQ_FD.
//
// ZMQ_FD is edge-triggered: it signals only when the socket's state changes,
// and any ZeroMQ call on the socket (a send included) may consume that edge.
// So every pass drains until ZMQ_EVENTS no longer says POLLIN, and after each
// send a drain is scheduled when input is waiting. A pass handles at most
// maxBatch() messages and schedules its own continuation, so a flooding peer
// cannot hold the event loop.
class zmqIPC_Connection : public QObject
{
    Q_OBJECT
public:
    explicit zmqIPC_Connection(const QString &endpoint, QObject *parent = nullptr);
    ~zmqIPC_Connection() override;

    // Creates the socket, hooks it to the event loop, emits started(); false on failure.
    bool start();
    // Unhooks and closes the socket; emits stopped() if there was one.
    void stop();

    QString endpoint() const { return m_endpoint; }
    bool isRunning() const { return bool(m_socket); }

    // Linger applied to the socket just before it is closed, in ms; negative
    // keeps the context's default (zero: unsent messages are dropped).
    void setCloseLinger(int ms) { m_closeLinger = ms; }
    int closeLinger() const { return m_closeLinger; }

    // Messages handled per pass before the rest is left to a queued pass.
    static constexpr int maxBatch() { return 256; }

signals:
    void started();
    void stopped();
    void messageReceived(const QString &sender, const QString &message);

public slots:
    void handleNotifierActivated(int socket);

protected slots:
    // Drains pending input, emitting messageReceived per message.
    virtual void readAll() = 0;
    // Side-specific creation of the socket (sets m_socket).
    virtual bool createSocket() = 0;

protected:
    zmq::socket_t *socket() const { return m_socket.get(); }
    void setSocket(std::shared_ptr<zmq::socket_t> socket) { m_socket = std::move(socket); }

    // True while ZMQ_EVENTS reports pending input. A ZeroMQ failure is
    // logged under `where` and reads as false.
    bool hasInput(const char *where);
    // Called after every send: the send may have swallowed the read edge.
    void afterSend();
    // Asks for one more pass from the event loop (coalesced).
    void scheduleRead();
    // Runs readAll() with the notifier off; used by every pass.
    void runPass();

private:
    QString m_endpoint;
    std::shared_ptr<zmq::socket_t> m_socket;
    QPointer<QSocketNotifier> m_notifier;
    int m_closeLinger = -1;
    bool m_inPass = false;
    bool m_readScheduled = false;
};
