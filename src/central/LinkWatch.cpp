/*
 * Turns the monitor events of the two Central sockets into decisions, each call returning an
 * Actions value: which socket to close, open or probe, and which log lines to write. Each socket's
 * Watched entry holds its state, back-off delay and due time. onEvent and onProbe react to what
 * happened, while onTime acts on due times that nextDeadline reports. The flags m_failing and
 * m_certainLogged and the set of logged reasons span both sockets, and they are reset only when
 * both are Up again.
 */
#include "LinkWatch.h"

#include <zmq.h>

#include <algorithm>
#include <cerrno>

LinkWatch::LinkWatch(bool encrypted)
    : m_encrypted(encrypted)
{
}

QString LinkWatch::reasonFor(int event, int value) const
{
    switch (event) {
    case ZMQ_EVENT_CONNECT_RETRIED:
        return QStringLiteral("no answer");
    case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
        // Central closed the connection in the middle of the handshake: a
        // CURVE server does so when the client's hello was not made for its
        // key. Anything else (the handshake time-out) is silence.
        if (value == EPIPE || value == ECONNRESET)
            return m_encrypted ? QStringLiteral("server key does not match")
                               : QStringLiteral("Central closed the connection during the handshake");
        return QStringLiteral("no answer");
    case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
        if (value == ZMQ_PROTOCOL_ERROR_ZMTP_MECHANISM_MISMATCH)
            return m_encrypted ? QStringLiteral("Central is not encrypted (a plain server)")
                               : QStringLiteral("Central wants an encrypted link (serverPublicKey is empty)");
        if (value == ZMQ_PROTOCOL_ERROR_ZMTP_CRYPTOGRAPHIC || value == ZMQ_PROTOCOL_ERROR_ZMTP_KEY_EXCHANGE)
            return QStringLiteral("server key does not match");
        // Printed in base 16: a value of 255 reads protocol error 0xff.
        return QStringLiteral("protocol error 0x%1").arg(uint(value), 0, 16);
    case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
        return QStringLiteral("Central refused this service's key (status %1)").arg(value);
    case ZMQ_EVENT_DISCONNECTED:
        return QStringLiteral("connection lost");
    default:
        return QStringLiteral("event 0x%1").arg(uint(event), 0, 16);
    }
}

bool LinkWatch::isUp() const
{
    // True only when both sockets have finished their handshake.
    return std::all_of(m_sockets.begin(), m_sockets.end(),
                       [](const Watched &w) { return w.state == State::Up; });
}

void LinkWatch::fail(Socket socket, const QString &reason, qint64 nowMs, Actions *actions, bool tentative)
{
    Watched &w = m_sockets[socket];
    const bool repeated = w.lastReason == reason;
    w.lastReason = reason;
    w.state = State::Closed;
    // The delay in force is used, then doubled for the next failure: 1000, 2000, 4000, 8000, then
    // 10000 ms each time.
    w.dueMs = nowMs + w.retryMs;
    w.retryMs = std::min(w.retryMs * 2, LastRetryMs);
    actions->close[socket] = true;
    m_failing = true;
    // An empty reason closes the socket without a line, since a probe is to tell why. A tentative
    // reason is said only when this socket gave the same reason last time and nothing certain is
    // logged yet.
    if (reason.isEmpty() || (tentative && (!repeated || m_certainLogged)))
        return;
    if (!tentative)
        m_certainLogged = true;
    say(reason, actions);
}

void LinkWatch::say(const QString &reason, Actions *actions)
{
    // Each reason is written once per failing time; the set is cleared when the link is up again.
    if (m_reasonsLogged.insert(reason).second)
        actions->lines << QStringLiteral("Central link failing: %1").arg(reason);
}

LinkWatch::Actions LinkWatch::onProbe(Socket socket, ProbeResult result)
{
    Actions actions;
    if (result == ProbeResult::Unknown)
        m_sockets[socket].probed = false;  // the next failure probes again
    // Nothing is said when the link has recovered meanwhile, a certain reason was already logged,
    // or the probe found nothing.
    if (!m_failing || m_certainLogged || result == ProbeResult::Unknown)
        return actions;
    m_certainLogged = true;
    // Plain gives the same text as a mechanism mismatch would.
    say(result == ProbeResult::Plain ? reasonFor(ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL,
                                                 ZMQ_PROTOCOL_ERROR_ZMTP_MECHANISM_MISMATCH)
                                     : QStringLiteral("server key does not match"),
        &actions);
    return actions;
}

LinkWatch::Actions LinkWatch::onEvent(Socket socket, int event, int value, qint64 nowMs)
{
    Actions actions;
    Watched &w = m_sockets[socket];
    // Events from a closed socket are dropped until onTime reopens it and its state becomes
    // Connecting.
    if (w.state == State::Closed)
        return actions;  // left over from the socket that was closed
    switch (event) {
    case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
        w.state = State::Up;
        w.retryMs = FirstRetryMs;
        w.dueMs = -1;
        // The up line is written the first time both are Up and again after each failing time, not
        // on every handshake.
        if (isUp() && (m_failing || !m_everUp)) {
            actions.lines << QStringLiteral("Central link up");
            m_failing = false;
            m_everUp = true;
            m_certainLogged = false;
            m_reasonsLogged.clear();
            for (Watched &each : m_sockets) {
                each.lastReason.clear();
                each.probed = false;
            }
        }
        break;
    case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
        if ((value == EPIPE || value == ECONNRESET) && m_encrypted) {
            // Another key or a plain server: a probe tells which.
            fail(socket, QString(), nowMs, &actions);
            // At most one probe per socket per failing time, and none once a certain reason is
            // known.
            if (!w.probed && !m_certainLogged) {
                w.probed = true;
                actions.probe[socket] = true;
            }
        } else {
            // In clear, a close during the handshake is a tentative reason; other values, such as
            // the handshake time-out, give a certain "no answer".
            fail(socket, reasonFor(event, value), nowMs, &actions, value == EPIPE || value == ECONNRESET);
        }
        break;
    case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
    case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
        fail(socket, reasonFor(event, value), nowMs, &actions);
        break;
    case ZMQ_EVENT_CONNECT_RETRIED:
        // Refused or unreachable while connecting; after a drop, libzmq
        // reconnecting by itself shows the connection was simply lost.
        fail(socket, reasonFor(w.state == State::Dropped ? ZMQ_EVENT_DISCONNECTED : event, value), nowMs,
             &actions);
        break;
    case ZMQ_EVENT_DISCONNECTED:
        // A drop from any other state is ignored; from Up it waits DropGraceMs for a
        // CONNECT_RETRIED that shows libzmq reconnecting.
        if (w.state == State::Up) {
            w.state = State::Dropped;
            w.dueMs = nowMs + DropGraceMs;
        }
        break;
    default:
        break;
    }
    return actions;
}

LinkWatch::Actions LinkWatch::onTime(qint64 nowMs)
{
    Actions actions;
    // Both sockets are checked on every call; dueMs is -1 while Connecting or Up, so those are
    // skipped.
    for (int i = 0; i < 2; ++i) {
        Watched &w = m_sockets[i];
        if (w.dueMs < 0 || w.dueMs > nowMs)
            continue;
        if (w.state == State::Dropped) {
            // No reconnection of libzmq's own: the connection ended on a
            // protocol error, which after the handshake is a message it
            // refused.
            fail(Socket(i), QStringLiteral("refused a message from Central (over 8 MiB, or broken)"), nowMs,
                 &actions);
        } else if (w.state == State::Closed) {
            // Connecting with no due time: only a monitor event moves it on from here.
            w.state = State::Connecting;
            w.dueMs = -1;
            actions.open[i] = true;
        }
    }
    return actions;
}

qint64 LinkWatch::nextDeadline() const
{
    qint64 next = -1;
    for (const Watched &w : m_sockets) {
        // The earliest due time of the two, for example 1300 when one socket waits until 1300 and
        // the other until 2000.
        if (w.dueMs >= 0 && (next < 0 || w.dueMs < next))
            next = w.dueMs;
    }
    return next;
}
