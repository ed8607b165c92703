#pragma once

#include <QProcess>

#include <sys/types.h>

// A launched streamer that does not outlive the watchdog: between fork and
// exec the child asks the kernel for SIGTERM when the watchdog goes, however
// it goes (kill -9 included), so no streamer runs on unsupervised.
class ChildProcess : public QProcess
{
    Q_OBJECT
public:
    explicit ChildProcess(QObject *parent = nullptr);

protected:
    // Runs in the child after fork, before exec: async-signal-safe calls only.
    void setupChildProcess() override;

private:
    pid_t m_parentPid;
};
