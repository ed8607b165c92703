#include "ProcessStats.h"

#include <QFile>
#include <QList>

#ifdef Q_OS_LINUX
#include <dirent.h>
#include <unistd.h>
#endif

namespace {

// A process's own files are a few hundred bytes; /proc/stat holds a line
// per CPU and one with a count per interrupt before "btime".
constexpr qint64 MaxOwnFileSize = 64 * 1024;
constexpr qint64 MaxSystemFileSize = 1024 * 1024;

QByteArray readFile(const char *path, qint64 maxSize)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(maxSize);
}

bool toUnsigned(const QByteArray &field, quint64 *value)
{
    bool ok = false;
    *value = field.toULongLong(&ok);
    return ok;
}

} // namespace

bool ProcessStats::parseStat(const QByteArray &text, Stat *stat)
{
    const int close = text.lastIndexOf(')');
    if (close < 0)
        return false;
    // After the name: state (field 3), ppid (4) ... utime (14), stime (15),
    // starttime (22), vsize (23), rss (24).
    const QList<QByteArray> fields = text.mid(close + 1).simplified().split(' ');
    const auto field = [&](int number) { return fields.value(number - 3); };
    if (fields.size() < 24 - 2)
        return false;
    quint64 rss = 0;
    Stat parsed;
    if (!toUnsigned(field(14), &parsed.userTicks) || !toUnsigned(field(15), &parsed.systemTicks)
        || !toUnsigned(field(22), &parsed.startTicks) || !toUnsigned(field(24), &rss) || rss > quint64(1) << 50)
        return false;
    parsed.rssPages = qint64(rss);
    *stat = parsed;
    return true;
}

bool ProcessStats::parseBootTime(const QByteArray &text, qint64 *seconds)
{
    for (const QByteArray &line : text.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() == 2 && fields.at(0) == "btime") {
            bool ok = false;
            const qint64 value = fields.at(1).toLongLong(&ok);
            if (!ok || value < 0)
                return false;
            *seconds = value;
            return true;
        }
    }
    return false;
}

bool ProcessStats::parseMaxOpenFiles(const QByteArray &text, qint64 *limit)
{
    static const QByteArray name("Max open files");
    for (const QByteArray &line : text.split('\n')) {
        if (!line.startsWith(name))
            continue;
        // "Max open files            1024                 4096                 files"
        const QList<QByteArray> fields = line.mid(name.size()).simplified().split(' ');
        bool ok = false;
        const qint64 value = fields.value(0).toLongLong(&ok);
        if (!ok || value < 0)
            return false;  // "unlimited" is not a count
        *limit = value;
        return true;
    }
    return false;
}

ProcessStats ProcessStats::fromTexts(const QByteArray &stat, const QByteArray &procStat, const QByteArray &limits,
                                     long ticksPerSecond, long pageSize)
{
    ProcessStats stats;
    Stat fields;
    if (parseStat(stat, &fields)) {
        if (pageSize > 0)
            stats.residentBytes = fields.rssPages * pageSize;
        if (ticksPerSecond > 0) {
            stats.cpuSeconds = double(fields.userTicks + fields.systemTicks) / double(ticksPerSecond);
            qint64 boot = 0;
            if (parseBootTime(procStat, &boot))
                stats.startTimeSeconds = double(boot) + double(fields.startTicks) / double(ticksPerSecond);
        }
    }
    qint64 maxFds = 0;
    if (parseMaxOpenFiles(limits, &maxFds))
        stats.maxFds = maxFds;
    return stats;
}

ProcessStats ProcessStats::read()
{
#ifdef Q_OS_LINUX
    ProcessStats stats = fromTexts(readFile("/proc/self/stat", MaxOwnFileSize),
                                   readFile("/proc/stat", MaxSystemFileSize),
                                   readFile("/proc/self/limits", MaxOwnFileSize), ::sysconf(_SC_CLK_TCK),
                                   ::sysconf(_SC_PAGESIZE));
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        qint64 count = 0;
        while (const dirent *entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.')
                ++count;
        }
        ::closedir(dir);
        stats.openFds = count;
    }
    return stats;
#else
    return {};
#endif
}
