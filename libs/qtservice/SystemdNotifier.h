#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QTimer;

namespace QtService {

// Tells systemd how the service is doing when it runs as a Type=notify unit:
// READY=1 once started, STOPPING=1 when a stop begins, and WATCHDOG=1 from the
// event loop at half the watchdog interval, so that a hung loop misses its
// pings and systemd restarts the service. Without NOTIFY_SOCKET in the
// environment (a terminal, another supervisor) it sends nothing. With a
// status source it also sends the service's own one-line STATUS= after
// READY=1 and after every watchdog ping (every 15 s when systemd watches
// nothing), which "systemctl status" shows.
class SystemdNotifier : public QObject
{
    Q_OBJECT
public:
    explicit SystemdNotifier(QObject *parent = nullptr);

    // Whether a notification socket was given.
    bool isEnabled() const { return m_enabled; }
    // Milliseconds between two watchdog pings; 0 when systemd watches nothing.
    int watchdogIntervalMs() const;

    void notifyReady();
    void notifyStopping();

    using StatusSource = std::function<QString()>;
    void setStatusSource(StatusSource source);
    static constexpr int StatusInterval = 15000;
    static constexpr int MaxStatusLength = 400;
    int statusIntervalMs() const;

private:
    void notify(const char *state);
    void sendStatus();

    bool m_enabled = false;
    QTimer *m_watchdogTimer = nullptr;
    QTimer *m_statusTimer = nullptr;
    StatusSource m_statusSource;
};

} // namespace QtService
