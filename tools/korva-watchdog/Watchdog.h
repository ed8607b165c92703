#pragma once

#include "LaunchRequest.h"

#include <QHash>
#include <QObject>
#include <QTimer>

#include <optional>

class QProcess;
class zmqIPC_Slave;

// The service's process launcher. Connects to the service's IPC hub under the
// identity "watchdog", announces itself with "reset", pings every 5 s, and
// runs what each "launch$program$args..." asks for, at most one process per
// key (the last argument): a relaunch of a running key ends the old process
// first (terminate, then kill after 3 s). Logs the versions it is told.
// Restarts nothing on its own: relaunching silent streamers is the service's
// decision.
//
// Whoever listens on the channel can have programs launched, so on an ipc://
// endpoint the watchdog first checks the socket's folder: it must belong to
// the watchdog's own user and be closed to everyone else. Until the service
// has made it the watchdog waits, checking every second; a folder that fails
// the check is not used (the reason is logged once) and checked again.
class Watchdog : public QObject
{
    Q_OBJECT
public:
    // ownDir is the only folder programs are run from (see LaunchRequest).
    Watchdog(const QString &endpoint, const QString &ownDir, QObject *parent = nullptr);
    ~Watchdog() override;

    void setPingInterval(int ms) { m_pingTimer.setInterval(ms); }
    void setKillDelay(int ms) { m_killDelayMs = ms; }
    void setFolderCheckInterval(int ms) { m_folderTimer.setInterval(ms); }

    // Connects, or begins waiting for a usable IPC folder. False when the
    // channel cannot be opened at all (a socket path that is too long).
    bool start();
    // Connected to the channel (not waiting for its folder).
    bool isConnected() const;
    // Ends every child: terminate them all, wait up to killDelay for all of
    // them together, then kill what is left. Blocks.
    void stopAll();

    int runningCount() const { return m_children.size(); }
    qint64 pidOf(const QString &key) const;

signals:
    void launched(const QString &key, qint64 pid);
    void ended(const QString &key);

private:
    struct Child
    {
        QProcess *process = nullptr;
        QTimer *killTimer = nullptr;
        std::optional<LaunchRequest> next;  // launch waiting for the old process to end
    };

    bool connectToService();
    void checkFolder();
    void handleMessage(const QString &sender, const QString &message);
    void launch(const LaunchRequest &request);
    void startChild(const LaunchRequest &request);
    void childGone(const QString &key, QProcess *process);

    zmqIPC_Slave *m_slave;
    QString m_ownDir;
    QString m_ipcFolder;     // empty for an endpoint that is not ipc://
    QString m_folderProblem; // last one logged
    QTimer m_folderTimer;
    QTimer m_pingTimer;
    int m_killDelayMs = 3000;
    QHash<QString, Child> m_children;
};
