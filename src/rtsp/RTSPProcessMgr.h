#pragma once

#include "RTSPProcessList.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class zmqIPC_Master;

// What the manager knows of one IPC peer (the watchdog or a streamer).
struct SlaveState
{
    bool connected = false;  // has sent a message since it was last marked disconnected
    QDateTime lastSeen;      // last "ping", or when the entry was made or last found stale
};

// Keeps one RTSP streamer process per output port alive through the watchdog.
//
// The manager is the hub of the local IPC channel. The watchdog connects
// under "watchdog" and launches streamers on request; each streamer connects
// under its process key (the output port), announces itself with "reset",
// gets its "url" messages and "streaming", then pings. A peer silent for more
// than 20 s is marked disconnected, and a silent streamer is relaunched.
// The channel is a Unix-domain socket, ipc://<application folder>/ipc/<ipcPort>,
// in a folder of mode 0700 that the manager creates and refuses to use when
// another user owns it or others can reach it. A hub that cannot bind tries
// again every 3 s; nothing is launched until it is bound.
class RTSPProcessMgr : public QObject
{
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    explicit RTSPProcessMgr(QObject *parent = nullptr);
    ~RTSPProcessMgr() override;

    void start();
    void stop();
    // Stops every streamer and relaunches the list rebuilt from the
    // configuration 5 s later; when the configuration names another IPC
    // channel, closes the hub and starts over on the new one instead.
    void restart();

    void createProgsList();
    void startAllRtspSlaves();
    void startProcess(const QString &id);
    void stopRtspProcesses();
    void stopProcess(const QString &id);
    void sendControlSignals(const QString &id);
    void sendVersions();
    bool isSlaveConnected(const QString &id) const;
    void setSlaveConnected(const QString &id);
    void setSlaveDisconnected(const QString &id);

    // Timing, adjustable before start() (tests shorten it).
    void setCheckInterval(int ms) { m_checkIntervalMs = ms; }
    void setStaleAfter(int seconds) { m_staleAfterSecs = seconds; }
    void setRestartDelay(int ms) { m_restartDelayMs = ms; }
    void setBindRetryInterval(int ms) { m_bindRetryMs = ms; }
    void setClock(Clock clock) { m_clock = std::move(clock); }
    int checkInterval() const { return m_checkIntervalMs; }
    int staleAfter() const { return m_staleAfterSecs; }
    int restartDelay() const { return m_restartDelayMs; }
    int bindRetryInterval() const { return m_bindRetryMs; }

    QString endpoint() const { return m_endpoint; }
    const QHash<QString, ProcessInfo> &processes() const { return m_processes; }
    const QHash<QString, SlaveState> &slaves() const { return m_slaves; }
    const QHash<QString, QString> &versions() const { return m_versions; }
    bool isCheckTimerActive() const { return m_checkTimer.isActive(); }
    bool isRestartPending() const { return m_restartTimer.isActive(); }
    bool isBindRetryPending() const { return m_bindRetryTimer.isActive(); }
    int restartTimeRemaining() const { return m_restartTimer.remainingTime(); }
    bool isHubRunning() const;

    // Linger given to the hub's socket when it closes, so the "kill" messages
    // of stop() still reach the streamers.
    static constexpr int hubCloseLingerMs() { return 500; }

public slots:
    void handleIPCStarted();
    void handleIPCStopped();
    void handleIPCMessage(const QString &sender, const QString &message);
    void handleTimeout();
    void handleRestartTimerTimeout();

private:
    QDateTime now() const { return m_clock ? m_clock() : QDateTime::currentDateTime(); }
    bool isStale(const QDateTime &lastSeen, const QDateTime &at) const;
    void bindHub();
    void reportHubProblem(const QString &problem);
    bool hubReady(const char *where) const;
    void send(const QString &identity, const QString &message);

    QHash<QString, ProcessInfo> m_processes;
    QTimer m_checkTimer;
    QTimer m_restartTimer;
    QTimer m_bindRetryTimer;
    zmqIPC_Master *m_master = nullptr;
    QString m_endpoint;
    QString m_ipcFolder;
    QString m_hubProblem;  // last one logged
    QHash<QString, SlaveState> m_slaves;
    QHash<QString, QString> m_versions;

    int m_checkIntervalMs = 2000;
    int m_staleAfterSecs = 20;
    int m_restartDelayMs = 5000;
    int m_bindRetryMs = 3000;
    Clock m_clock;
};
