/*
 * Derives each video port's connection cap from the process's open-file soft limit, after
 * descriptors kept for other uses and for each polled channel.
 */
#include "ConnectionBudget.h"

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

qint64 ConnectionBudget::fileLimit()
{
#ifdef Q_OS_UNIX
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        return qint64(qMin<rlim_t>(limit.rlim_cur, rlim_t(1) << 40));
#endif
    return qint64(1) << 40;
}

int ConnectionBudget::perServer(qint64 fileLimit, int servers, int channels)
{
    if (servers < 1)
        return MaxPerServer;
    // For example, a limit of 1024 with 2 servers and 10 channels leaves 1024-40-30=954, which is
    // 477 each. A limit too small still yields 1, never 0.
    const qint64 spare = fileLimit - Reserve - qint64(PerChannel) * qMax(0, channels);
    return int(qBound<qint64>(1, spare / servers, MaxPerServer));
}
