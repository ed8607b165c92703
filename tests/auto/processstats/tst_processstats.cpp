/*
 * Tests the ProcessStats parsers on hand-made copies of the /proc/<pid>/stat, /proc/stat and
 * /proc/<pid>/limits texts. fromTexts combines the three with a tick rate and a page size into CPU
 * seconds, start time, resident bytes and the descriptor limit. Any figure that cannot be read
 * stays at -1. A last test reads the running process itself.
 */
#include "ProcessStats.h"

#include <QtTest>

namespace {

// A /proc/<pid>/stat line: name, then fields 3 to 52 with utime 14, stime 15,
// starttime 22 and rss 24 as given.
QByteArray statLine(const QByteArray &name, const QByteArray &utime, const QByteArray &stime,
                    const QByteArray &start, const QByteArray &rss)
{
    // The filler fields hold their own number times 100, so a value read from the wrong field
    // shows up as such a multiple instead of the given one; field n sits at index n - 3.
    QList<QByteArray> fields;
    for (int field = 3; field <= 52; ++field)
        fields.append(QByteArray::number(field * 100));
    fields[0] = "S";
    fields[14 - 3] = utime;
    fields[15 - 3] = stime;
    fields[22 - 3] = start;
    fields[24 - 3] = rss;
    // Field 1 is the pid and field 2 the name in parentheses, followed by the newline the real
    // file ends with.
    return "4242 (" + name + ") " + fields.join(' ') + "\n";
}

// The soft limit, 1024, is the figure expected from parseMaxOpenFiles; the hard limit is not used.
const QByteArray Limits =
    "Limit                     Soft Limit           Hard Limit           Units     \n"
    "Max cpu time              unlimited            unlimited            seconds   \n"
    "Max open files            1024                 524288               files     \n"
    "Max locked memory         8388608              8388608              bytes     \n";

// Only the btime line matters to parseBootTime; the other lines show it is found among them.
const QByteArray ProcStat =
    "cpu  1 2 3 4 5 6 7 0 0 0\ncpu0 1 2 3 4 5 6 7 0 0 0\nintr 12 0 1 2\nctxt 99\nbtime 1700000000\nprocesses 7\n";

} // namespace

// The parsers of the process figures, on the bytes of the /proc files.
class tst_ProcessStats : public QObject
{
    Q_OBJECT

private slots:
    void stat_data();
    void stat();
    void bootTime_data();
    void bootTime();
    void maxOpenFiles_data();
    void maxOpenFiles();
    void figuresFromTheTexts();
    void thisProcess();
};

void tst_ProcessStats::stat_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<quint64>("user");
    QTest::addColumn<quint64>("system");
    QTest::addColumn<quint64>("start");
    QTest::addColumn<qint64>("rss");

    QTest::newRow("plain") << statLine("korva-service", "150", "50", "123456", "2048") << true << quint64(150)
                           << quint64(50) << quint64(123456) << qint64(2048);
    // The name holds ") " and " (", so the parser cannot take the first closing parenthesis as the
    // end of the name.
    QTest::newRow("name with spaces and parentheses")
        << statLine("a) b (c", "1", "2", "3", "4") << true << quint64(1) << quint64(2) << quint64(3) << qint64(4);
    QTest::newRow("name with a line break") << statLine("a\nb", "1", "2", "3", "4") << true << quint64(1)
                                            << quint64(2) << quint64(3) << qint64(4);
    // This line stops exactly at rss, field 24, and is accepted; the row below stops at field 23
    // and is refused.
    QTest::newRow("older kernel, fewer fields at the end")
        << QByteArray("1 (x) S 1 1 1 0 -1 0 0 0 0 0 7 8 0 0 20 0 1 0 9 100 11") << true << quint64(7) << quint64(8)
        << quint64(9) << qint64(11);
    QTest::newRow("cut before rss") << QByteArray("1 (x) S 1 1 1 0 -1 0 0 0 0 0 7 8 0 0 20 0 1 0 9 100") << false
                                    << quint64(0) << quint64(0) << quint64(0) << qint64(0);
    QTest::newRow("no name") << QByteArray("1 x S 1 1 1 0 -1 0 0 0 0 0 7 8 0 0 20 0 1 0 9 100 11") << false
                             << quint64(0) << quint64(0) << quint64(0) << qint64(0);
    QTest::newRow("not a number") << statLine("x", "1", "two", "3", "4") << false << quint64(0) << quint64(0)
                                  << quint64(0) << qint64(0);
    // A negative utime is refused, while the -1 in field 8 of the rows above is accepted, so the
    // sign is only checked on the fields that are read.
    QTest::newRow("negative") << statLine("x", "-1", "2", "3", "4") << false << quint64(0) << quint64(0)
                              << quint64(0) << qint64(0);
    QTest::newRow("empty") << QByteArray() << false << quint64(0) << quint64(0) << quint64(0) << qint64(0);
}

void tst_ProcessStats::stat()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, ok);
    ProcessStats::Stat stat;
    QCOMPARE(ProcessStats::parseStat(text, &stat), ok);
    if (!ok)
        return;
    QFETCH(quint64, user);
    QFETCH(quint64, system);
    QFETCH(quint64, start);
    QFETCH(qint64, rss);
    QCOMPARE(stat.userTicks, user);
    QCOMPARE(stat.systemTicks, system);
    QCOMPARE(stat.startTicks, start);
    QCOMPARE(stat.rssPages, rss);
}

void tst_ProcessStats::bootTime_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qint64>("seconds");
    QTest::newRow("proc stat") << ProcStat << true << qint64(1700000000);
    QTest::newRow("missing") << QByteArray("cpu 1 2\nctxt 9\n") << false << qint64(0);
    // A line whose first word merely ends in btime does not count as the btime line.
    QTest::newRow("btime in another line's name") << QByteArray("xbtime 5\n") << false << qint64(0);
    QTest::newRow("garbage value") << QByteArray("btime soon\n") << false << qint64(0);
    QTest::newRow("negative") << QByteArray("btime -5\n") << false << qint64(0);
}

void tst_ProcessStats::bootTime()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, ok);
    QFETCH(qint64, seconds);
    qint64 got = -1;
    QCOMPARE(ProcessStats::parseBootTime(text, &got), ok);
    if (ok)
        QCOMPARE(got, seconds);
}

void tst_ProcessStats::maxOpenFiles_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qint64>("limit");
    QTest::newRow("limits") << Limits << true << qint64(1024);
    // An unlimited soft limit gives no number, so the parser reports failure.
    QTest::newRow("unlimited") << QByteArray("Max open files            unlimited            unlimited            files\n")
                               << false << qint64(0);
    QTest::newRow("missing") << QByteArray("Max cpu time unlimited unlimited seconds\n") << false << qint64(0);
    QTest::newRow("empty") << QByteArray() << false << qint64(0);
}

void tst_ProcessStats::maxOpenFiles()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, ok);
    QFETCH(qint64, limit);
    qint64 got = -1;
    QCOMPARE(ProcessStats::parseMaxOpenFiles(text, &got), ok);
    if (ok)
        QCOMPARE(got, limit);
}

void tst_ProcessStats::figuresFromTheTexts()
{
    // 150 + 50 ticks at 100 a second; started 123456 ticks after boot; 2048 pages of 4 KiB.
    const ProcessStats stats =
        ProcessStats::fromTexts(statLine("korva-service", "150", "50", "123456", "2048"), ProcStat, Limits, 100, 4096);
    // (150 + 50) / 100 = 2.0 CPU seconds; the start is 1700000000 + 123456 / 100 = 1700001234.56;
    // resident memory is 2048 × 4096 = 8388608 bytes.
    QCOMPARE(stats.cpuSeconds, 2.0);
    QCOMPARE(stats.startTimeSeconds, 1700000000.0 + 1234.56);
    QCOMPARE(stats.residentBytes, qint64(2048) * 4096);
    QCOMPARE(stats.maxFds, qint64(1024));
    QCOMPARE(stats.openFds, qint64(-1));  // not from these files

    // What cannot be read stays unknown.
    const ProcessStats none = ProcessStats::fromTexts("garbage", "", "", 100, 4096);
    QCOMPARE(none.cpuSeconds, -1.0);
    QCOMPARE(none.startTimeSeconds, -1.0);
    QCOMPARE(none.residentBytes, qint64(-1));
    QCOMPARE(none.maxFds, qint64(-1));
    // Without a btime line only the start time is lost; CPU time still comes out as (1 + 1) / 100
    // = 0.02.
    const ProcessStats noBoot = ProcessStats::fromTexts(statLine("x", "1", "1", "1", "1"), "", Limits, 100, 4096);
    QCOMPARE(noBoot.startTimeSeconds, -1.0);
    QCOMPARE(noBoot.cpuSeconds, 0.02);
}

void tst_ProcessStats::thisProcess()
{
    const ProcessStats stats = ProcessStats::read();
    QVERIFY(stats.residentBytes > 0);
    QVERIFY(stats.openFds >= 3);  // at least the standard streams
    // The limit read from the limits file must not be below the descriptors actually open.
    QVERIFY(stats.maxFds >= stats.openFds);
    QVERIFY(stats.cpuSeconds >= 0);
    QVERIFY(stats.startTimeSeconds > 1.6e9);
}

QTEST_GUILESS_MAIN(tst_ProcessStats)
#include "tst_processstats.moc"
