#include "ServiceMgr.h"

#include "LogCapture.h"

#include <QElapsedTimer>
#include <memory>
#include <QSignalSpy>
#include <QtTest>

// Opens the callbacks that the framework would call.
class TestableServiceMgr : public ServiceMgr
{
public:
    using ServiceMgr::ServiceMgr;
    using ServiceMgr::onPause;
    using ServiceMgr::onReload;
    using ServiceMgr::onResume;
    using ServiceMgr::onStop;
    using ServiceMgr::preStartService;
    using ServiceMgr::verifyCommand;
};

class tst_ServiceMgr : public QObject
{
    Q_OBJECT
public:
    explicit tst_ServiceMgr(TestableServiceMgr *service) : m_service(service) {}

private:
    TestableServiceMgr *m_service;
    std::unique_ptr<TestSupport::LogCapture> m_log;

private slots:
    void init()
    {
        m_log = std::make_unique<TestSupport::LogCapture>();
    }
    void cleanup() { m_log.reset(); }

    void callbackResults()
    {
        using R = QtService::Service::CommandResult;
        QCOMPARE(int(R::Completed), 0);
        QCOMPARE(int(R::Pending), 1);
        QVERIFY(m_service->preStartService());
        QCOMPARE(m_log->lines(), QStringList({"Backend:  \"standard\""}));
        QCOMPARE(m_service->onReload(), R::Completed);  // not started: nothing to reload
        QCOMPARE(m_log->lines(), QStringList({"Backend:  \"standard\""}));
        QCOMPARE(m_service->onPause(), R::Completed);
        QCOMPARE(m_service->onResume(), R::Completed);
    }

    void everyCommandIsAcceptedAndLogged()
    {
        QVERIFY(m_service->verifyCommand({}));
        QVERIFY(m_service->verifyCommand({"-install", "x y"}));
        QCOMPARE(m_log->lines(), QStringList({"Args:  ()", "Args:  (\"-install\", \"x y\")"}));
    }

    // Runs last: the stop completes the service and ends its event loop.
    void stopIsPendingThenStoppedAfterOneSecond()
    {
        QSignalSpy stopped(m_service, &QtService::Service::stopped);
        int exitCode = 42;
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(m_service->onStop(exitCode), QtService::Service::CommandResult::Pending);
        QCOMPARE(exitCode, 42);  // left unchanged
        QCOMPARE(stopped.count(), 0);
        QVERIFY(m_log->lines().contains("Stopping service"));
        QVERIFY(stopped.wait(5000));
        QVERIFY2(clock.elapsed() >= 1000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(stopped.takeFirst().value(0).toInt(), 0);
    }
};

int main(int argc, char *argv[])
{
    TestableServiceMgr service(argc, argv);
    tst_ServiceMgr test(&service);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_servicemgr.moc"
