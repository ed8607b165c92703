#pragma once

#include <QByteArray>
#include <QtGlobal>

// The standard process figures of the exposition format, read from /proc at
// scrape time. The parsers take the files' bytes and are tested apart from
// the reading; a figure that cannot be read stays negative.
class ProcessStats
{
public:
    qint64 residentBytes = -1;
    qint64 openFds = -1;
    qint64 maxFds = -1;
    double cpuSeconds = -1;
    double startTimeSeconds = -1;

    // Fields of /proc/<pid>/stat used here, in clock ticks and pages.
    struct Stat
    {
        quint64 userTicks = 0;
        quint64 systemTicks = 0;
        quint64 startTicks = 0;  // after boot
        qint64 rssPages = 0;
    };
    // The process name may hold spaces and parentheses: the fields are
    // counted from the last ')'.
    static bool parseStat(const QByteArray &text, Stat *stat);
    // The "btime" line of /proc/stat: boot time in seconds since 1970.
    static bool parseBootTime(const QByteArray &text, qint64 *seconds);
    // The soft limit of the "Max open files" line of /proc/<pid>/limits.
    static bool parseMaxOpenFiles(const QByteArray &text, qint64 *limit);

    static ProcessStats fromTexts(const QByteArray &stat, const QByteArray &procStat, const QByteArray &limits,
                                  long ticksPerSecond, long pageSize);
    // This process, now.
    static ProcessStats read();
};
