/*
 * Sizes per-port connection caps from the process's soft limit on open files. fileLimit reads that
 * limit, perServer removes the reserve and the fetchers' share and splits the rest evenly, and
 * forSite counts a site's ports and fetchers from Config.
 */
#include "ConnectionBudget.h"

#include "Config.h"

#include <QSet>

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

int ConnectionBudget::perServer(qint64 fileLimit, int servers, int pollers)
{
    if (servers < 1)
        return MaxPerServer;
    // For example, a limit of 1024 with 3 servers and 10 pollers gives 1024 - 40 - 30 = 954 spare,
    // so each server gets 318. A negative spare still leaves 1.
    const qint64 spare = fileLimit - Reserve - qint64(PerChannel) * qMax(0, pollers);
    return int(qBound<qint64>(1, spare / servers, MaxPerServer));
}

int ConnectionBudget::forSite(const Config &config, qint64 fileLimit)
{
    QSet<int> videoPorts;
    int channels = 0;
    for (const StreamInfo &stream : config.streams) {
        if (!stream.isMjpeg())
            continue;
        // A video port on the events port is not opened.
        if (stream.outPort >= 1 && stream.outPort <= 65535 && stream.outPort != config.eventPort)
            videoPorts.insert(stream.outPort);
        if (config.dvrs.contains(stream.dvrId))
            channels += QSet<int>(stream.channels.cbegin(), stream.channels.cend()).size();
    }
    // The extra 1 is the events port.
    const int servers = videoPorts.size() + 1;
    return perServer(fileLimit, servers, channels + 2 * config.ios.size());
}
