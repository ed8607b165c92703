#include "SystemdNotifier.h"

#include "NotifyListener.h"
#include "TestSupport.h"

#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using QtService::SystemdNotifier;
using TestSupport::waitUntil;

// The notifier against a socket of our own standing in for systemd's.
class tst_QtServiceSystemdNotifier : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    static void clearEnvironment()
    {
        qunsetenv("NOTIFY_SOCKET");
        qunsetenv("WATCHDOG_USEC");
        qunsetenv("WATCHDOG_PID");
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }
    void init() { clearEnvironment(); }
    void cleanup() { clearEnvironment(); }

    void withoutNotifySocketNothingIsSent()
    {
        NotifyListener listener(m_dir.path());
        QVERIFY(listener.isValid());
        qputenv("WATCHDOG_USEC", "100000");
        SystemdNotifier off;
        QVERIFY(!off.isEnabled());
        QCOMPARE(off.watchdogIntervalMs(), 0);

        // Even once the variable appears, the notifier built without it stays
        // silent; a datagram socket keeps order, so "STOPPING=1" arriving
        // alone proves that nothing came before it.
        qputenv("NOTIFY_SOCKET", QFile::encodeName(listener.path()));
        off.notifyReady();
        SystemdNotifier on;
        on.notifyStopping();
        QVERIFY(waitUntil([&] { return listener.count("STOPPING=1") == 1; }, 5000));
        QCOMPARE(listener.states().first(), QByteArray("STOPPING=1"));
    }

    void readyAndStoppingReachTheSocket()
    {
        NotifyListener listener(m_dir.path());
        QVERIFY(listener.isValid());
        qputenv("NOTIFY_SOCKET", QFile::encodeName(listener.path()));
        SystemdNotifier notifier;
        QVERIFY(notifier.isEnabled());
        QCOMPARE(notifier.watchdogIntervalMs(), 0);
        notifier.notifyReady();
        notifier.notifyStopping();
        QVERIFY(waitUntil([&] { return listener.messages().size() == 2; }, 5000));
        QCOMPARE(listener.states(), QList<QByteArray>({"READY=1", "STOPPING=1"}));
    }

    void watchdogIntervalIsHalfOfWhatSystemdGives_data()
    {
        QTest::addColumn<QByteArray>("usec");
        QTest::addColumn<QByteArray>("pid");  // "self", "other" or none
        QTest::addColumn<int>("intervalMs");
        QTest::newRow("400 ms") << QByteArray("400000") << QByteArray() << 200;
        QTest::newRow("30 s, as the unit sets") << QByteArray("30000000") << QByteArray() << 15000;
        QTest::newRow("for this process") << QByteArray("400000") << QByteArray("self") << 200;
        QTest::newRow("for another process") << QByteArray("400000") << QByteArray("other") << 0;
        QTest::newRow("zero") << QByteArray("0") << QByteArray() << 0;
        QTest::newRow("not a number") << QByteArray("soon") << QByteArray() << 0;
        QTest::newRow("below a millisecond") << QByteArray("1") << QByteArray() << 1;
        QTest::newRow("beyond an int of ms") << QByteArray("18000000000000") << QByteArray() << INT_MAX;
    }
    void watchdogIntervalIsHalfOfWhatSystemdGives()
    {
        QFETCH(QByteArray, usec);
        QFETCH(QByteArray, pid);
        QFETCH(int, intervalMs);
        qputenv("NOTIFY_SOCKET", QFile::encodeName(m_dir.filePath("nobody-listens")));
        qputenv("WATCHDOG_USEC", usec);
        if (pid == "self")
            qputenv("WATCHDOG_PID", QByteArray::number(qint64(::getpid())));
        else if (pid == "other")
            qputenv("WATCHDOG_PID", QByteArray::number(qint64(::getpid()) + 1));
        SystemdNotifier notifier;
        QCOMPARE(notifier.watchdogIntervalMs(), intervalMs);
    }

    void watchdogPingsComeFromTheEventLoopAtThatPace()
    {
        NotifyListener listener(m_dir.path());
        QVERIFY(listener.isValid());
        qputenv("NOTIFY_SOCKET", QFile::encodeName(listener.path()));
        qputenv("WATCHDOG_USEC", "100000");
        SystemdNotifier notifier;
        QCOMPARE(notifier.watchdogIntervalMs(), 50);
        QVERIFY(waitUntil([&] { return listener.count("WATCHDOG=1") >= 6; }, 10000));
        const QList<qint64> times = listener.times("WATCHDOG=1");
        // Five intervals of 50 ms: a notifier pinging twice as fast fails.
        QVERIFY2(times.at(5) - times.at(0) >= 5 * 25, qPrintable(QString::number(times.at(5) - times.at(0))));

        // No event loop, no ping: what systemd relies on to catch a hang.
        listener.drain();
        const int before = listener.count("WATCHDOG=1");
        QThread::msleep(300);
        listener.drain();
        QCOMPARE(listener.count("WATCHDOG=1"), before);
    }

    void statusFollowsReadyAndEveryWatchdogPing()
    {
        NotifyListener listener(m_dir.path());
        QVERIFY(listener.isValid());
        qputenv("NOTIFY_SOCKET", QFile::encodeName(listener.path()));
        qputenv("WATCHDOG_USEC", "100000");
        SystemdNotifier notifier;
        int asked = 0;
        notifier.setStatusSource([&asked] { return QStringLiteral("%1/12 channels live").arg(++asked); });
        QCOMPARE(notifier.statusIntervalMs(), 50);
        notifier.notifyReady();
        QVERIFY(waitUntil([&] { return listener.count("WATCHDOG=1") >= 3; }, 10000));
        QVERIFY(waitUntil([&] { return asked >= 4; }, 5000));
        listener.drain();
        // Each line freshly asked for, right behind what it rides on.
        const QList<QByteArray> states = listener.states();
        QCOMPARE(states.at(0), QByteArray("READY=1"));
        QCOMPARE(states.at(1), QByteArray("STATUS=1/12 channels live"));
        QCOMPARE(states.at(2), QByteArray("WATCHDOG=1"));
        QCOMPARE(states.at(3), QByteArray("STATUS=2/12 channels live"));
        QCOMPARE(states.at(5), QByteArray("STATUS=3/12 channels live"));
    }

    void statusWithoutWatchdogKeepsItsOwnPace()
    {
        NotifyListener listener(m_dir.path());
        QVERIFY(listener.isValid());
        qputenv("NOTIFY_SOCKET", QFile::encodeName(listener.path()));
        SystemdNotifier notifier;
        QCOMPARE(notifier.statusIntervalMs(), 0);
        notifier.setStatusSource([] { return QStringLiteral("a\nMAINPID=1\tb"); });
        QCOMPARE(notifier.statusIntervalMs(), int(SystemdNotifier::StatusInterval));
        notifier.notifyReady();
        QVERIFY(waitUntil([&] { return listener.messages().size() == 2; }, 5000));
        // One line: a line break would set another variable.
        QCOMPARE(listener.states(), QList<QByteArray>({"READY=1", "STATUS=a MAINPID=1 b"}));
    }

    void noStatusWithoutNotifySocket()
    {
        SystemdNotifier off;
        bool asked = false;
        off.setStatusSource([&asked] {
            asked = true;
            return QString();
        });
        off.notifyReady();
        QVERIFY(!asked);
        QCOMPARE(off.statusIntervalMs(), 0);
    }
};

QTEST_GUILESS_MAIN(tst_QtServiceSystemdNotifier)
#include "tst_qtservicesystemdnotifier.moc"
