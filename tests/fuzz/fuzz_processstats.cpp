// Feeds arbitrary bytes to the parsers of the process figures as the /proc
// files they read, and checks that they neither crash nor report what the
// bytes cannot hold: figures are either unknown or not negative.

#include "ProcessStats.h"
#include "FuzzCheck.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    ProcessStats::Stat stat;
    if (ProcessStats::parseStat(bytes, &stat))
        FUZZ_CHECK(stat.rssPages >= 0);
    qint64 value = -1;
    if (ProcessStats::parseBootTime(bytes, &value))
        FUZZ_CHECK(value >= 0);
    value = -1;
    if (ProcessStats::parseMaxOpenFiles(bytes, &value))
        FUZZ_CHECK(value >= 0);
    // The same bytes as all three files at once.
    const ProcessStats stats = ProcessStats::fromTexts(bytes, bytes, bytes, 100, 4096);
    FUZZ_CHECK(stats.residentBytes >= -1 && stats.maxFds >= -1 && stats.openFds == -1);
    FUZZ_CHECK(stats.cpuSeconds == -1 || stats.cpuSeconds >= 0);
    FUZZ_CHECK(stats.startTimeSeconds == -1 || stats.startTimeSeconds >= 0);
    return 0;
}
