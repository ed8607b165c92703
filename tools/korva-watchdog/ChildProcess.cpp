#include "ChildProcess.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

ChildProcess::ChildProcess(QObject *parent)
    : QProcess(parent), m_parentPid(::getpid())
{
}

void ChildProcess::setupChildProcess()
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The watchdog may have died between fork and prctl: then the signal
    // will never come, and the child must not go on.
    if (::getppid() != m_parentPid)
        ::_exit(1);
}
