/*
 * start() runs attempt() at once; each failed attempt restarts the single-shot timer, which calls
 * attempt() again until the bind succeeds or stop() halts it.
 */
#include "ListenRetry.h"

ListenRetry::ListenRetry(quint16 port, Bind bind, QObject *parent)
    : QObject(parent), m_port(port), m_bind(std::move(bind))
{
    m_timer.setInterval(DefaultInterval);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &ListenRetry::attempt);
}

void ListenRetry::setInterval(int ms)
{
    m_timer.setInterval(ms);
}

void ListenRetry::start()
{
    // Already bound, or a retry pending: a second start() adds no attempt.
    if (m_bound || m_timer.isActive())
        return;
    attempt();
}

void ListenRetry::stop()
{
    m_timer.stop();
}

void ListenRetry::attempt()
{
    ++m_attempts;
    QString reason;
    if (m_bind(&reason)) {
        m_bound = true;
        return;
    }
    // Said once, not every 5 s: a port taken for a day must not fill the log.
    if (m_attempts == 1 || reason != m_lastReason) {
        // Rounds up to whole seconds: 5000 ms gives 5, 1500 ms gives 2.
        const int seconds = (m_timer.interval() + 999) / 1000;
        emit failed(QStringLiteral("Port %1 cannot be bound (%2); trying again every %3 s")
                        .arg(m_port)
                        .arg(reason)
                        .arg(seconds));
    }
    m_lastReason = reason;
    m_timer.start();
}
