#include "SystemdNotifier.h"

#include <QTimer>

#include <climits>

#include <systemd/sd-daemon.h>

namespace QtService {

SystemdNotifier::SystemdNotifier(QObject *parent)
    : QObject(parent)
    , m_enabled(!qEnvironmentVariableIsEmpty("NOTIFY_SOCKET"))
{
    if (!m_enabled)
        return;
    // Keep the variables: the later notifications read them again.
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0)
        return;
    // Half the interval leaves room for one late ping; a timer of at least
    // 1 ms keeps an absurdly small setting from spinning the loop.
    const uint64_t halfMs = usec / 2000;
    m_watchdogTimer = new QTimer(this);
    m_watchdogTimer->setTimerType(Qt::PreciseTimer);
    m_watchdogTimer->setInterval(int(qBound<uint64_t>(1, halfMs, uint64_t(INT_MAX))));
    connect(m_watchdogTimer, &QTimer::timeout, this, [this] {
        notify("WATCHDOG=1");
        sendStatus();
    });
    // Runs only while the event loop does: a loop that hangs stops the pings.
    m_watchdogTimer->start();
}

int SystemdNotifier::watchdogIntervalMs() const
{
    return m_watchdogTimer ? m_watchdogTimer->interval() : 0;
}

void SystemdNotifier::notifyReady()
{
    notify("READY=1");
    sendStatus();
}

void SystemdNotifier::setStatusSource(StatusSource source)
{
    m_statusSource = std::move(source);
    if (!m_enabled || m_watchdogTimer || m_statusTimer || !m_statusSource)
        return;
    // Nobody pings: the status line keeps its own pace.
    m_statusTimer = new QTimer(this);
    m_statusTimer->setInterval(StatusInterval);
    connect(m_statusTimer, &QTimer::timeout, this, &SystemdNotifier::sendStatus);
    m_statusTimer->start();
}

int SystemdNotifier::statusIntervalMs() const
{
    if (!m_statusSource)
        return 0;
    if (m_watchdogTimer)
        return m_watchdogTimer->interval();
    return m_statusTimer ? m_statusTimer->interval() : 0;
}

void SystemdNotifier::sendStatus()
{
    if (!m_enabled || !m_statusSource)
        return;
    // One line: a line break would start another assignment.
    QString line = m_statusSource();
    for (QChar &c : line) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    }
    notify(("STATUS=" + line.left(MaxStatusLength)).toUtf8().constData());
}

void SystemdNotifier::notifyStopping()
{
    notify("STOPPING=1");
}

void SystemdNotifier::notify(const char *state)
{
    if (m_enabled)
        sd_notify(0, state);  // a failure to reach systemd changes nothing here
}

} // namespace QtService
