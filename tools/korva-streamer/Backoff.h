#pragma once

#include <QtGlobal>

// Spacing of attempts on a failing source: the first retry may come 1 s after
// a failure, each further failure doubles the wait up to 30 s, and a success
// starts over. Times are milliseconds of a monotonic clock given by the caller.
class Backoff
{
public:
    static constexpr qint64 kFirstMs = 1000;
    static constexpr qint64 kMaxMs = 30000;

    // A failure at nowMs: the next attempt waits the current delay.
    void failed(qint64 nowMs);
    // The source played: no wait.
    void succeeded();

    bool allows(qint64 nowMs) const { return nowMs >= m_nextAttemptMs; }
    qint64 nextAttemptMs() const { return m_nextAttemptMs; }
    // The wait the last failure set (0 before any failure).
    qint64 lastDelayMs() const { return m_lastDelayMs; }

private:
    qint64 m_nextAttemptMs = 0;
    qint64 m_lastDelayMs = 0;
};
