/*
 * Consecutive failures give waits of 1, 2, 4, 8 and 16 s, then 30 s each time, counted from nowMs.
 */
#include "Backoff.h"

#include <QtGlobal>

void Backoff::failed(qint64 nowMs)
{
    m_lastDelayMs = m_lastDelayMs == 0 ? kFirstMs : qMin(kMaxMs, m_lastDelayMs * 2);
    m_nextAttemptMs = nowMs + m_lastDelayMs;
}

void Backoff::succeeded()
{
    m_lastDelayMs = 0;
    m_nextAttemptMs = 0;
}
