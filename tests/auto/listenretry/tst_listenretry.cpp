/*
 * Checks ListenRetry, which calls a bind function for a port at start and then on a timer until it
 * succeeds or is stopped. It emits failed when the first attempt fails and again whenever the
 * reason changes. The function reports success by its return value and writes a failure's text
 * through its QString pointer. Three tests script that function; the last one binds a real
 * QTcpServer on a port another server holds.
 */
#include "ListenRetry.h"

#include "TestSupport.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

using namespace TestSupport;

class tst_ListenRetry : public QObject
{
    Q_OBJECT

private slots:
    void defaultIntervalIsFiveSeconds()
    {
        ListenRetry retry(8090, [](QString *reason) {
            *reason = QStringLiteral("The bound address is already in use");
            return false;
        });
        QSignalSpy failed(&retry, &ListenRetry::failed);
        // The first attempt runs inside start, so the failure is already signalled when start
        // returns.
        retry.start();
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.at(0).at(0).toString(),
                 QStringLiteral("Port 8090 cannot be bound (The bound address is already in use); trying again every 5 s"));
        QVERIFY(retry.isRetrying());
        QVERIFY(!retry.isBound());
        // Nothing more for a good while: the next try is 5 s away.
        QTest::qWait(300);
        // After 300 ms at the default interval there is still just one attempt.
        QCOMPARE(retry.attempts(), 1);
        retry.stop();
        QVERIFY(!retry.isRetrying());
    }

    // The reasons of successive attempts ("" binds); which ones are reported.
    void reportsTheFirstFailureAndChangesOnly_data()
    {
        QTest::addColumn<QStringList>("reasons");
        QTest::addColumn<QStringList>("reported");
        QTest::newRow("binds at once") << QStringList{""} << QStringList{};
        QTest::newRow("taken, then free") << QStringList{"in use", "in use", "in use", ""} << QStringList{"in use"};
        // A reason that comes back after a different one is reported again, giving three messages
        // for five attempts.
        QTest::newRow("another reason is said")
            << QStringList{"in use", "in use", "no permission", "in use", ""}
            << QStringList{"in use", "no permission", "in use"};
    }
    void reportsTheFirstFailureAndChangesOnly()
    {
        QFETCH(QStringList, reasons);
        QFETCH(QStringList, reported);
        int next = 0;
        ListenRetry retry(4321, [&](QString *reason) {
            *reason = reasons.value(next++);
            return reason->isEmpty();
        });
        // Even at 20 ms the messages say every 1 s, as the expected text below shows.
        retry.setInterval(20);
        QSignalSpy failed(&retry, &ListenRetry::failed);
        retry.start();
        QVERIFY(waitUntil([&] { return retry.isBound(); }, 5000));
        QCOMPARE(retry.attempts(), reasons.size());
        QVERIFY(!retry.isRetrying());
        QStringList said;
        for (const QList<QVariant> &args : failed)
            said.append(args.at(0).toString());
        QStringList expected;
        for (const QString &reason : reported)
            expected.append(QStringLiteral("Port 4321 cannot be bound (%1); trying again every 1 s").arg(reason));
        QCOMPARE(said, expected);
        // Bound: a second start does not bind again.
        retry.start();
        QCOMPARE(retry.attempts(), reasons.size());
    }

    void stopEndsTheAttempts()
    {
        int calls = 0;
        ListenRetry retry(4321, [&](QString *reason) {
            ++calls;
            *reason = QStringLiteral("in use");
            return false;
        });
        retry.setInterval(10);
        retry.start();
        QVERIFY(waitUntil([&] { return calls >= 3; }, 5000));
        retry.stop();
        // The count taken at stop must not grow over the next 100 ms, about ten intervals.
        const int stoppedAt = calls;
        QTest::qWait(100);
        QCOMPARE(calls, stoppedAt);
    }

    // A real socket: the port another program holds is bound once it is let go.
    void takenPortBindsOnceFreed()
    {
        QTcpServer squatter;
        // Port 0 makes the squatter take a free port, which the retrying server then asks for.
        QVERIFY(squatter.listen(QHostAddress::Any, 0));
        const quint16 port = squatter.serverPort();
        QTcpServer server;
        ListenRetry retry(port, [&](QString *reason) {
            if (server.listen(QHostAddress::Any, port))
                return true;
            *reason = server.errorString();
            return false;
        });
        retry.setInterval(50);
        QSignalSpy failed(&retry, &ListenRetry::failed);
        retry.start();
        QCOMPARE(failed.size(), 1);
        QVERIFY(failed.at(0).at(0).toString().startsWith(QStringLiteral("Port %1 cannot be bound (").arg(port)));
        QVERIFY(waitUntil([&] { return retry.attempts() >= 3; }));
        QVERIFY(!server.isListening());
        QCOMPARE(failed.size(), 1);  // the same reason is not said again
        squatter.close();
        // Closing the squatter frees the port, and a later attempt binds it.
        QVERIFY(waitUntil([&] { return retry.isBound(); }));
        QVERIFY(server.isListening());
        QCOMPARE(server.serverPort(), port);
    }
};

QTEST_GUILESS_MAIN(tst_ListenRetry)
#include "tst_listenretry.moc"
