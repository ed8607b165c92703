#pragma once

#include "SimRequest.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class DvrSimulator;
class QTcpSocket;
struct SimResponse;

// One client connection: reads request heads, has the simulator plan and
// answer them one at a time in order (keep-alive, pipelining), and applies
// the delay, hang and truncate faults. Bounded: a head of at most 16 KiB,
// a read buffer of 64 KiB, and a deadline for every wait on the peer (a
// complete request, or the peer taking our answer). Deletes itself once
// the socket is gone.
class SimConnection : public QObject
{
    Q_OBJECT
public:
    // Takes ownership of the socket.
    SimConnection(QTcpSocket *socket, DvrSimulator *simulator, int idleTimeoutMs, bool verbose,
                  QObject *parent = nullptr);
    ~SimConnection() override;

    bool isHung() const { return m_state == State::Hung; }

signals:
    void closed(SimConnection *connection);

private:
    enum class State { Reading, Delaying, Hung, Writing, Closing };

    void onReadyRead();
    void processInput();
    void dispatch(const SimRequest &request);
    void answer();
    void send(const SimResponse &response, bool keepAlive, bool truncate);
    void onBytesWritten();
    void onHangReleased();
    void onDisconnected();
    void fail(int status);
    void log(int status, qint64 bytes, const char *note = "") const;

    QTcpSocket *m_socket;
    DvrSimulator *m_simulator;
    bool m_verbose;
    State m_state = State::Reading;
    QByteArray m_in;
    SimRequest m_request;
    bool m_truncate = false;
    bool m_keepAlive = true;
    QTimer m_deadline;
    QTimer m_delay;
    QElapsedTimer m_since;
    bool m_gone = false;
};
