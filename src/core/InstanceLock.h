#pragma once

#include <QString>

// One service per application folder. A second instance would truncate the
// running one's log, write into the same store and register under the same
// id, so the first thing the service does is take an exclusive flock on
// <home>/Service.lock (mode 0600: no other user can open it to hold it) and
// keep it for the life of the process; the kernel lets go of it however the
// process ends. A second instance finds it held and touches nothing.
//
// In a home the service cannot write, an existing Service.lock is locked
// through a read-only descriptor; when there is none, the folder itself.
class InstanceLock
{
public:
    explicit InstanceLock(const QString &appDir);
    ~InstanceLock();

    // True when this process holds the lock now (or already held it).
    bool acquire();
    // Why acquire() failed: another instance runs, or the lock cannot be had.
    QString errorString() const { return m_error; }
    // What is locked: the lock file, or the folder.
    QString lockedPath() const { return m_lockedPath; }

    static QString fileName() { return QStringLiteral("Service.lock"); }

    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

private:
    int open();

    QString m_appDir;
    QString m_lockedPath;
    QString m_error;
    int m_fd = -1;
    bool m_held = false;
};
