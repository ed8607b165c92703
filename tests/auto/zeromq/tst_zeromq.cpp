/*
 * Exercises the ZeroMQ transport against a local CentralEndpoint: it subscribes to the endpoint's
 * PUB side with the topic "services" and pushes to its PULL side. The transport runs on its own
 * QThread while a Recorder on the test thread collects its topicMsgReceived and started emissions.
 * init builds a fresh endpoint, transport, thread and recorder for every test, and cleanup stops
 * and deletes them. startLink queues start() onto the worker and waits for started, and
 * syncSubscription waits until the subscription delivers before a test counts messages.
 */
#include "ZeroMQ.h"

#include "CentralEndpoint.h"
#include "CurveKeyFile.h"
#include "LogCapture.h"

#include <QThread>
#include <QtTest>

#include <pthread.h>
#include <signal.h>

#include <atomic>

namespace {

// Records what the transport emits, on the test's own thread.
class Recorder : public QObject
{
    Q_OBJECT
public:
    // Topic and payload pairs in arrival order. The recorder stays on the test thread, so
    // emissions from the worker reach these slots queued and the lists are touched only there.
    QList<QPair<QByteArray, QByteArray>> messages;
    int started = 0;

public slots:
    void onMessage(QByteArray topic, QByteArray msg) { messages.append({topic, msg}); }
    void onStarted() { ++started; }
};

// An empty handler: installing it makes the signal interrupt a blocking call instead of ending the
// process.
void onSignal(int) {}

} // namespace

class TestZeroMQ : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void framesGiveEmissions_data();
    void framesGiveEmissions();
    void largePayloadArrivesWhole();
    void sendGoesOutAsOneFrame_data();
    void sendGoesOutAsOneFrame();
    void sendBeforeStartDropsWithLogLine();
    void stopEndsTheLoopAndRestartReconnects();
    void stopBeforeStartDoesNothing();
    void stopRightAfterStartEndsTheRun();
    void receiveErrorIsLoggedAndLoopGoesOn();
    void badEndpointIsLoggedAndStartReturns();
    void curveLinkCarriesBothWays();
    void oversizedMessageIsRefusedAndTheSocketOpensAgain();
    void sendNeverWaitsWhileTheLinkIsDown();

private:
    void startLink();
    // Stops the transport the way its owner does and waits for the thread.
    bool stopLink();
    // Publishes until the subscription is through, then forgets the probes.
    void syncSubscription();

    // All five are created in init and deleted in cleanup, so no state carries from one test to
    // the next.
    TestSupport::LogCapture *log = nullptr;
    CentralEndpoint *central = nullptr;
    ZeroMQ *zmq = nullptr;
    QThread *thread = nullptr;
    Recorder *recorder = nullptr;
};

void TestZeroMQ::init()
{
    log = new TestSupport::LogCapture;
    central = new CentralEndpoint;
    QString error;
    QVERIFY2(central->bind(QStringLiteral("127.0.0.1"), 0, 0, &error), qPrintable(error));
    zmq = new ZeroMQ;
    zmq->setSubscription(central->pubEndpoint(), QStringLiteral("services"));
    zmq->setPushEndpoint(central->pullEndpoint());
    thread = new QThread;
    // After moveToThread, start() is invoked queued so that it runs on the worker; a direct call
    // would run it on the test thread.
    zmq->moveToThread(thread);
    recorder = new Recorder;
    connect(zmq, &ZeroMQ::topicMsgReceived, recorder, &Recorder::onMessage);
    connect(zmq, &ZeroMQ::started, recorder, &Recorder::onStarted);
}

void TestZeroMQ::cleanup()
{
    // Only a running thread needs stopping; tests that never started the worker go straight to
    // deletion.
    if (thread->isRunning())
        QVERIFY(stopLink());
    delete zmq;
    delete thread;
    delete recorder;
    delete central;
    delete log;
}

void TestZeroMQ::startLink()
{
    // A restart within one test reuses the running thread, so the thread is started only the first
    // time.
    if (!thread->isRunning())
        thread->start();
    // Counting started emissions instead of testing a flag lets a second start in the same test be
    // waited for as well.
    const int before = recorder->started;
    QMetaObject::invokeMethod(zmq, "start", Qt::QueuedConnection);
    QTRY_COMPARE(recorder->started, before + 1);
    QVERIFY(zmq->isRunning());
}

bool TestZeroMQ::stopLink()
{
    // stop() is called from the test thread while start() is still looping on the worker. quit()
    // can only take effect once start() has returned to the worker's event loop, so a successful
    // wait shows that the loop ended.
    zmq->stop();
    thread->quit();
    return thread->wait(1000);
}

void TestZeroMQ::syncSubscription()
{
    // Messages published before the subscription reaches the publisher are lost, so a probe is
    // published every 50 ms, for up to 10 seconds, until one arrives.
    QVERIFY(QTest::qWaitFor([&] {
        central->publishFrames({"services/sync", "probe"});
        return QTest::qWaitFor([&] { return !recorder->messages.isEmpty(); }, 50);
    }, 10000));
    // Every probe still in flight arrives before a marker published now.
    central->publishFrames({"services/sync", "marker"});
    QTRY_VERIFY(!recorder->messages.isEmpty() && recorder->messages.last().second == "marker");
    // Probes and marker are cleared so the test counts only its own messages.
    recorder->messages.clear();
}

void TestZeroMQ::framesGiveEmissions_data()
{
    QTest::addColumn<QList<QByteArray>>("frames");
    QTest::addColumn<QList<QByteArray>>("expected");  // topic, msg, topic, msg...

    QTest::newRow("two frames") << QList<QByteArray>{"services", "payload"}
                                << QList<QByteArray>{"services", "payload"};
    QTest::newRow("topic longer than the subscription")
        << QList<QByteArray>{"services:site-1", "x"} << QList<QByteArray>{"services:site-1", "x"};
    QTest::newRow("binary payload") << QList<QByteArray>{"services", QByteArray("\0\xff\x01", 3)}
                                    << QList<QByteArray>{"services", QByteArray("\0\xff\x01", 3)};
    QTest::newRow("empty payload") << QList<QByteArray>{"services", ""} << QList<QByteArray>{"services", ""};
    // A lone topic frame has no payload, so nothing is emitted.
    QTest::newRow("one frame is dropped") << QList<QByteArray>{"services"} << QList<QByteArray>{};
    // Each frame after the first gives its own emission, paired with the first frame as the topic.
    QTest::newRow("three frames give two") << QList<QByteArray>{"services", "a", "b"}
                                           << QList<QByteArray>{"services", "a", "services", "b"};
    QTest::newRow("other topic never seen") << QList<QByteArray>{"monitors", "a"} << QList<QByteArray>{};
    // Filtering is by prefix: "monitors" does not start with "services", and neither does the
    // shorter "service".
    QTest::newRow("shorter prefix never seen") << QList<QByteArray>{"service", "a"} << QList<QByteArray>{};
}

void TestZeroMQ::framesGiveEmissions()
{
    QFETCH(QList<QByteArray>, frames);
    QFETCH(QList<QByteArray>, expected);
    startLink();
    syncSubscription();

    QVERIFY(central->publishFrames(frames));
    // The marker comes after whatever the message gave.
    QVERIFY(central->publishFrames({"services/end", "marker"}));
    QTRY_VERIFY(!recorder->messages.isEmpty() && recorder->messages.last().second == "marker");
    // Drops the marker itself, leaving only what the message under test produced.
    recorder->messages.removeLast();

    QList<QByteArray> got;
    for (const auto &m : qAsConst(recorder->messages))
        got << m.first << m.second;
    QCOMPARE(got, expected);
}

void TestZeroMQ::largePayloadArrivesWhole()
{
    startLink();
    syncSubscription();
    // 7 MiB filled with a repeating pattern from i * 7, so a truncated, reordered or zeroed byte
    // fails the comparison.
    QByteArray big(7 * 1024 * 1024, Qt::Uninitialized);  // under the 8 MiB bound
    for (int i = 0; i < big.size(); ++i)
        big[i] = char(i * 7);
    QVERIFY(central->publish(big));
    QTRY_COMPARE(recorder->messages.size(), 1);
    // publish() with a payload alone goes out under the topic "services".
    QCOMPARE(recorder->messages.first().first, QByteArray("services"));
    QVERIFY(recorder->messages.first().second == big);
}

void TestZeroMQ::sendGoesOutAsOneFrame_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("text") << QByteArray("hello");
    QTest::newRow("binary") << QByteArray("\0\x01\xfe", 3);
}

void TestZeroMQ::sendGoesOutAsOneFrame()
{
    QFETCH(QByteArray, bytes);
    startLink();
    // A second send right behind the first shows that the first went out as exactly one message,
    // with nothing appended to it.
    zmq->send(bytes);
    zmq->send("after");
    QByteArray received;
    QVERIFY(central->receive(&received, 10000));
    QCOMPARE(received, bytes);
    QVERIFY(central->receive(&received, 10000));
    QCOMPARE(received, QByteArray("after"));
}

void TestZeroMQ::sendBeforeStartDropsWithLogLine()
{
    zmq->send("lost");
    // The log line is matched with its two leading spaces.
    QVERIFY(log->contains(QStringLiteral("  No PUSH socket, packet dropped")));
    startLink();
    zmq->send("kept");
    QByteArray received;
    QVERIFY(central->receive(&received, 10000));
    // The first message received is "kept", so the dropped one was not queued for later.
    QCOMPARE(received, QByteArray("kept"));  // the dropped one never went out
}

void TestZeroMQ::stopEndsTheLoopAndRestartReconnects()
{
    startLink();
    syncSubscription();
    QVERIFY(stopLink());  // the thread ends within the second, no forced termination needed
    QVERIFY(!zmq->isRunning());
    // After stop the PUSH socket is gone and sends are dropped again, as before the first start.
    zmq->send("after stop");
    QVERIFY(log->contains(QStringLiteral("  No PUSH socket, packet dropped")));

    startLink();
    syncSubscription();
    QVERIFY(central->publish("again"));
    QTRY_COMPARE(recorder->messages.size(), 1);
    QCOMPARE(recorder->messages.first().second, QByteArray("again"));
    zmq->send("back");
    QByteArray received;
    QVERIFY(central->receive(&received, 10000));
    QCOMPARE(received, QByteArray("back"));
}

void TestZeroMQ::stopBeforeStartDoesNothing()
{
    zmq->stop();
    QVERIFY(!zmq->isRunning());
    // Stopping an idle transport writes no log line at all.
    QCOMPARE(log->lines(), QStringList());
    startLink();
    syncSubscription();
}

void TestZeroMQ::stopRightAfterStartEndsTheRun()
{
    // Stop while the queued start may be anywhere between the queue and the
    // loop; repeating the stop (as the dispatcher does) always ends the run.
    thread->start();
    // On odd rounds the stop is delayed by round * 20 µs, from 20 µs up to 980 µs, so the stop
    // lands at different points of the queued start; even rounds stop at once.
    for (int round = 0; round < 50; ++round) {
        QMetaObject::invokeMethod(zmq, "start", Qt::QueuedConnection);
        // Runs on the worker once start() has returned.
        std::atomic<bool> returned{false};
        QMetaObject::invokeMethod(zmq, [&] { returned = true; }, Qt::QueuedConnection);
        if (round % 2)
            QThread::usleep(unsigned(round * 20));
        // Each poll of qWaitFor calls stop() again, until the worker has run the lambda queued
        // behind start().
        QVERIFY(QTest::qWaitFor([&] {
            zmq->stop();
            return returned.load();
        }, 5000));
        // Every round must end with the transport not running.
        QVERIFY(!zmq->isRunning());
    }
    QVERIFY(stopLink());
}

void TestZeroMQ::receiveErrorIsLoggedAndLoopGoesOn()
{
    struct sigaction action = {};
    action.sa_handler = onSignal;  // no SA_RESTART: the blocking receive fails with EINTR
    sigemptyset(&action.sa_mask);
    struct sigaction previous = {};
    // The previous disposition is saved and put back at the end of the test.
    QCOMPARE(sigaction(SIGUSR1, &action, &previous), 0);

    std::atomic<pthread_t> worker{pthread_t()};
    // A direct connection runs the lambda on the worker as started is emitted, so pthread_self()
    // gives the worker's thread.
    connect(zmq, &ZeroMQ::started, zmq, [&] { worker = pthread_self(); }, Qt::DirectConnection);
    startLink();
    syncSubscription();
    // The signal is repeated until a failure is logged, since one that lands outside the blocking
    // receive causes none.
    QVERIFY(QTest::qWaitFor([&] {
        pthread_kill(worker, SIGUSR1);
        return log->contains(QStringLiteral("  Receive failed: "));
    }, 5000));
    QVERIFY(log->contains(QStringLiteral("void ZeroMQ::start()")));
    // Counted once signalling has stopped, so the later comparison shows the loop did not go on
    // failing by itself.
    const int failures = log->count(QStringLiteral("  Receive failed: "));

    QVERIFY(central->publish("still here"));
    QTRY_COMPARE(recorder->messages.size(), 1);
    QCOMPARE(recorder->messages.first().second, QByteArray("still here"));
    // One failure per signal, not a loop of them.
    QCOMPARE(log->count(QStringLiteral("  Receive failed: ")), failures);
    QVERIFY(zmq->isRunning());
    sigaction(SIGUSR1, &previous, nullptr);
}

void TestZeroMQ::badEndpointIsLoggedAndStartReturns()
{
    // An unknown scheme, so opening the sockets fails.
    zmq->setSubscription(QStringLiteral("nonsense://here"), QStringLiteral("services"));
    thread->start();
    QMetaObject::invokeMethod(zmq, "start", Qt::QueuedConnection);
    QTRY_VERIFY(log->contains(QStringLiteral("  Can't open the sockets: ")));
    // When the sockets cannot be opened, started is never emitted.
    QCOMPARE(recorder->started, 0);
    // start() returned: the worker's event loop runs again.
    std::atomic<bool> idle{false};
    QMetaObject::invokeMethod(zmq, [&] { idle = true; }, Qt::QueuedConnection);
    QTRY_VERIFY(idle.load());
    QVERIFY(!zmq->isRunning());

    // The same transport with a proper endpoint starts normally: a failed start leaves it able to
    // start again.
    zmq->setSubscription(central->pubEndpoint(), QStringLiteral("services"));
    startLink();
    syncSubscription();
}

void TestZeroMQ::curveLinkCarriesBothWays()
{
    CurveKeyPair server, client;
    QVERIFY(CurveKeyFile::generate(&server) && CurveKeyFile::generate(&client));
    // Central, encrypted this time.
    delete central;
    central = new CentralEndpoint;
    central->setCurveServer(server.secretKey);
    QString error;
    QVERIFY2(central->bind(QStringLiteral("127.0.0.1"), 0, 0, &error), qPrintable(error));
    zmq->setSubscription(central->pubEndpoint(), QStringLiteral("services"));
    zmq->setPushEndpoint(central->pullEndpoint());
    // The server's public key, then the client's public and secret keys.
    zmq->setCurve(server.publicKey, client.publicKey, client.secretKey);
    startLink();
    syncSubscription();
    QVERIFY(central->publish("sealed"));
    QTRY_COMPARE(recorder->messages.size(), 1);
    QCOMPARE(recorder->messages.first().second, QByteArray("sealed"));
    zmq->send("answer");
    QByteArray received;
    QVERIFY(central->receive(&received, 10000));
    QCOMPARE(received, QByteArray("answer"));
    QTRY_VERIFY(log->contains(QStringLiteral("\"Central link up\"")));
    QCOMPARE(log->count(QStringLiteral("Central link failing")), 0);
}

void TestZeroMQ::oversizedMessageIsRefusedAndTheSocketOpensAgain()
{
    startLink();
    syncSubscription();
    // Waits for the first "link up" line so that a second one can later be told apart.
    QTRY_COMPARE(log->count(QStringLiteral("\"Central link up\"")), 1);
    // One byte over the transport's bound.
    QVERIFY(central->publish(QByteArray(int(ZeroMQ::MaxMessageBytes) + 1, 'x')));
    QTRY_VERIFY_WITH_TIMEOUT(log->contains(QStringLiteral(
        "\"Central link failing: refused a message from Central (over 8 MiB, or broken)\"")), 10000);
    // A second later the SUB socket is open again and hears Central.
    QTRY_COMPARE_WITH_TIMEOUT(log->count(QStringLiteral("\"Central link up\"")), 2, 10000);
    syncSubscription();
    // 64 bytes under the bound must pass after the socket has reopened.
    QVERIFY(central->publish(QByteArray(int(ZeroMQ::MaxMessageBytes) - 64, 'y')));  // under the bound
    QTRY_COMPARE_WITH_TIMEOUT(recorder->messages.size(), 1, 10000);
    QCOMPARE(recorder->messages.first().second.size(), int(ZeroMQ::MaxMessageBytes) - 64);
    // The single oversized message caused exactly one failure line.
    QCOMPARE(log->count(QStringLiteral("Central link failing")), 1);
}

void TestZeroMQ::sendNeverWaitsWhileTheLinkIsDown()
{
    // Central's collector answers in clear while the link expects CURVE:
    // nothing can go out, and sending must not wait for it.
    CurveKeyPair server, client;
    QVERIFY(CurveKeyFile::generate(&server) && CurveKeyFile::generate(&client));
    // The Central endpoint from init has no CURVE server set; only the transport is configured for
    // CURVE.
    zmq->setCurve(server.publicKey, client.publicKey, client.secretKey);
    startLink();
    QTRY_VERIFY_WITH_TIMEOUT(log->contains(QStringLiteral("Central is not encrypted")), 10000);
    QElapsedTimer timer;
    timer.start();
    // 1000 sends of 1000 bytes each must finish within one second in total.
    for (int i = 0; i < 1000; ++i)
        zmq->send(QByteArray(1000, 'p'));
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
    QTRY_VERIFY(log->contains(QStringLiteral("packet dropped")));
    QByteArray received;
    // Nothing reaches Central within 100 ms.
    QVERIFY(!central->receive(&received, 100));
}

QTEST_GUILESS_MAIN(TestZeroMQ)
#include "tst_zeromq.moc"
