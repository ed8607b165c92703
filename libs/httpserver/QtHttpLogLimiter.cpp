/*
 * Caps log lines per one-second window. Refused lines only raise a counter, which the next allowed
 * line reports and clears.
 */
#include "QtHttpLogLimiter.h"

QtHttpLogLimiter::QtHttpLogLimiter(int perSecond)
    : m_perSecond(perSecond)
{
}

bool QtHttpLogLimiter::allow(quint64 *skipped)
{
    // A window begins at the first call after the previous window has run out.
    if (!m_window.isValid() || m_window.elapsed() >= 1000) {
        m_window.start();
        m_inWindow = 0;
    }
    if (m_inWindow >= m_perSecond) {
        ++m_skipped;
        return false;
    }
    ++m_inWindow;
    *skipped = m_skipped;
    m_skipped = 0;
    return true;
}
