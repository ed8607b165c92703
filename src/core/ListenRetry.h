#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

// Opens a listening port and keeps at it while another program holds it:
// a port that cannot be bound is tried again every 5 s until it binds or
// stop() is called. The first failure, and a later one for another reason,
// is reported through failed() with the port; the owner's server reports
// its start as it does on a first attempt.
class ListenRetry : public QObject
{
    Q_OBJECT
public:
    static constexpr int DefaultInterval = 5000;

    // One attempt: true when the port is bound, else false and the reason.
    using Bind = std::function<bool(QString *reason)>;

    ListenRetry(quint16 port, Bind bind, QObject *parent = nullptr);

    // The first attempt, at once.
    void start();
    // No more attempts.
    void stop();

    quint16 port() const { return m_port; }
    bool isBound() const { return m_bound; }
    bool isRetrying() const { return m_timer.isActive(); }
    int attempts() const { return m_attempts; }

    // For tests: a shorter interval than the 5 s above.
    void setInterval(int ms);

signals:
    // "Port 8090 cannot be bound (The bound address is already in use); trying again every 5 s"
    void failed(const QString &message);

private:
    void attempt();

    quint16 m_port;
    Bind m_bind;
    QTimer m_timer;
    QString m_lastReason;
    int m_attempts = 0;
    bool m_bound = false;
};
