#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <set>

// Watches the two sockets of the Central link through their monitor events
// and decides, without touching a socket: when a socket is to be closed and
// opened again, and which lines the log gets.
//
// libzmq reconnects by itself only after a plain connection loss; after a
// protocol error (a failed CURVE handshake, a message over the size bound)
// it drops the connection for good. So every failure closes the socket, and
// a new one is opened 1 s later, then 2, 4, 8 and 10 s while failures
// follow; a completed handshake starts again at 1 s. The log gets one line
// when the link starts failing (and one per new reason while it fails), and
// one when both sockets are through their handshake again.
//
// A CURVE server with another key closes the connection after the client's
// hello; so does a plain server when its mechanism check wins the race with
// the client's (often, through a proxy). The link then asks for a probe: a
// clear connection of the same kind, which completes its handshake only
// with a plain server, and tells the two apart. In clear, a connection
// closed during the handshake is a guess that is said once it repeats.
class LinkWatch
{
public:
    enum Socket { Sub = 0, Push = 1 };

    struct Actions
    {
        std::array<bool, 2> close{{false, false}};
        std::array<bool, 2> open{{false, false}};
        std::array<bool, 2> probe{{false, false}};
        QStringList lines;
    };

    enum class ProbeResult { Plain, NotPlain, Unknown };

    static constexpr qint64 FirstRetryMs = 1000;
    static constexpr qint64 LastRetryMs = 10000;
    // After a drop, how long libzmq has to show that it reconnects by itself
    // (it does so at once): if it does not, the drop was a protocol error.
    static constexpr qint64 DropGraceMs = 300;

    explicit LinkWatch(bool encrypted);

    // One monitor event (ZMQ_EVENT_*, its value) of a socket.
    Actions onEvent(Socket socket, int event, int value, qint64 nowMs);
    // Whatever is due at nowMs: decisions on drops, sockets to open again.
    Actions onTime(qint64 nowMs);
    // What a probe asked for found: a plain server, another one, or nothing.
    Actions onProbe(Socket socket, ProbeResult result);
    // When onTime next has something to do; -1: nothing waits.
    qint64 nextDeadline() const;

    bool isUp() const;
    QString reasonFor(int event, int value) const;

private:
    enum class State { Connecting, Up, Dropped, Closed };
    struct Watched
    {
        State state = State::Connecting;
        qint64 retryMs = FirstRetryMs;
        qint64 dueMs = -1;  // Dropped: decision; Closed: open again
        QString lastReason;
        bool probed = false;  // one probe a failing time
    };

    // A tentative reason is a guess from a connection closed during the
    // handshake: it is logged only once the same socket fails for it twice
    // in a row, and never after a certain reason in the same failing time.
    void fail(Socket socket, const QString &reason, qint64 nowMs, Actions *actions, bool tentative = false);
    void say(const QString &reason, Actions *actions);

    const bool m_encrypted;
    std::array<Watched, 2> m_sockets;
    bool m_failing = false;
    bool m_everUp = false;
    bool m_certainLogged = false;
    std::set<QString> m_reasonsLogged;
};
