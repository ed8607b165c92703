/*
 * Checks the local IPC link between a hub (zmqIPC_Master) and its peers (zmqIPC_Slave), together
 * with the IpcEndpoint and IpcFolder helpers that name the socket and check its folder. init gives
 * each test a private temporary application folder with an ipc endpoint inside it. Most tests
 * start a master and slaves on that endpoint and collect messageReceived through an Inbox. Raw
 * DEALER and ROUTER sockets, driven by sendFrames and receiveFrames, speak the wire format
 * directly to check framing, identities, binary data and size limits. Other cases cover bind
 * failures, socket path length in bytes, folder permissions, floods, slow readers and linger on
 * close.
 */
#include "IpcEndpoint.h"
#include "IpcFolder.h"
#include "zmq_Context.h"
#include "zmqIPC_Master.h"
#include "zmqIPC_Slave.h"

#include "LogCapture.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <zmq.hpp>

#include <sys/stat.h>
#include <unistd.h>

using TestSupport::waitUntil;

namespace {

using Message = QPair<QString, QString>;

// Collects what a connection reports, in order.
struct Inbox
{
    // conn is also the context object, so the connection goes away when conn is destroyed; the
    // lambda appends through this, so the Inbox must outlive every report it may receive.
    explicit Inbox(zmqIPC_Connection *conn)
    {
        QObject::connect(conn, &zmqIPC_Connection::messageReceived, conn,
                         [this](const QString &sender, const QString &message) { messages.append({sender, message}); });
    }
    QList<Message> messages;
};

// A bare socket in the IPC context, for speaking the wire format directly.
std::unique_ptr<zmq::socket_t> rawSocket(zmq::socket_type type)
{
    // Built on zmq_Context's singleton context, the context named in the includes for the IPC
    // link.
    return std::make_unique<zmq::socket_t>(zmq_Context::instance().context(), type);
}

void sendFrames(zmq::socket_t &socket, const QList<QByteArray> &frames)
{
    for (int i = 0; i < frames.size(); ++i) {
        // Every frame but the last carries sndmore, so the list travels as one multipart message;
        // an empty list sends nothing.
        const auto flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
        socket.send(zmq::const_buffer(frames[i].constData(), size_t(frames[i].size())), flags);
    }
}

// Receives every frame of one message, waiting up to timeoutMs for it.
QList<QByteArray> receiveFrames(zmq::socket_t &socket, int timeoutMs = 5000)
{
    QList<QByteArray> frames;
    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    // On timeout or a poll error the returned list is empty.
    if (zmq::poll(&item, 1, std::chrono::milliseconds(timeoutMs)) <= 0)
        return frames;
    zmq::message_t frame;
    do {
        // Once poll reports input the whole message is there, so dontwait reads it frame by frame.
        // A failed read ends the loop with the frames read so far.
        if (!socket.recv(frame, zmq::recv_flags::dontwait))
            break;
        frames.append(QByteArray(frame.data<char>(), int(frame.size())));
    } while (frame.more());
    return frames;
}


} // namespace

class tst_zmqIPC : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void startAndStopSignals();
    void stopWithoutStartDoesNothing();
    void bindFailureReportsFalse();
    void endpointNames_data();
    void endpointNames();
    void tooLongSocketPathNamedInTheLog();
    void folderChecks_data();
    void folderChecks();
    void sendWithoutSocketFails();

    void slaveToMasterCarriesIdentity();
    void twoMessagesReportedInOrder();
    void inputArrivingDuringSendIsNotLost();
    void zeroLengthPayload_data();
    void zeroLengthPayload();
    void masterReportsFirstPayloadFrameOnly();
    void slaveReportsEveryFrame();
    void binaryFramesDecodeWithoutHarm();
    void sendToStrangerVanishes();
    void restartedPeerReachableAgain();
    void peerTakesOverLiveIdentity();
    void oversizedFrameDisconnectsPeer();
    void floodIsDrainedWithoutHoldingTheLoop();
    void slowReaderDoesNotGrowTheQueue();
    void closeLingerDeliversQueuedMessages();

private:
    // A fresh temporary folder per test. Replacing it in the next init, or ending the test,
    // removes the previous one with its contents.
    std::unique_ptr<QTemporaryDir> m_appDir;
    QString m_endpoint;
};

void tst_zmqIPC::init()
{
    // The channel as the service opens it: a socket in its private folder.
    m_appDir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_appDir->isValid());
    QCOMPARE(IpcFolder::make(IpcEndpoint::folder(m_appDir->path())).status, IpcFolder::Status::Ready);
    // The free port number serves only as the socket's file name inside the folder, as
    // endpointNames_data shows.
    m_endpoint = IpcEndpoint::forFolder(m_appDir->path(), TestSupport::freePort());
}

void tst_zmqIPC::startAndStopSignals()
{
    zmqIPC_Master master(m_endpoint);
    QSignalSpy started(&master, &zmqIPC_Connection::started);
    QSignalSpy stopped(&master, &zmqIPC_Connection::stopped);
    QVERIFY(master.start());
    // started is emitted within start(), so the count is right as soon as start() returns.
    QCOMPARE(started.count(), 1);
    QVERIFY(master.isRunning());
    master.stop();
    QCOMPARE(stopped.count(), 1);
    QVERIFY(!master.isRunning());
    // A second stop on a stopped master emits nothing more.
    master.stop();
    QCOMPARE(stopped.count(), 1);

    // The endpoint is free again: a new hub binds it.
    QVERIFY(waitUntil([&] {
        zmqIPC_Master again(m_endpoint);
        return again.start();
    }));
}

void tst_zmqIPC::stopWithoutStartDoesNothing()
{
    zmqIPC_Slave slave(m_endpoint, QStringLiteral("x"));
    QSignalSpy stopped(&slave, &zmqIPC_Connection::stopped);
    slave.stop();
    // A slave that never started emits no stopped signal.
    QCOMPARE(stopped.count(), 0);
}

void tst_zmqIPC::bindFailureReportsFalse()
{
    // A busy TCP port: the second hub cannot bind. (A socket path is taken
    // over by the second bind instead; one service per folder is the lock's job.)
    const QString tcp = QStringLiteral("tcp://127.0.0.1:%1").arg(TestSupport::freePort());
    zmqIPC_Master first(tcp);
    QVERIFY(first.start());
    zmqIPC_Master second(tcp);
    QSignalSpy started(&second, &zmqIPC_Connection::started);
    // The port is taken by the first hub, so start() fails and no started signal is emitted.
    QVERIFY(!second.start());
    QCOMPARE(started.count(), 0);
    QVERIFY(!second.isRunning());
    // send() fails on a connection that never started.
    QVERIFY(!second.send(QStringLiteral("a"), QStringLiteral("b")));

    zmqIPC_Master bad(QStringLiteral("nonsense://"));
    QVERIFY(!bad.start());
    // A socket in a folder that does not exist.
    zmqIPC_Master nowhere(IpcEndpoint::forFolder(m_appDir->filePath(QStringLiteral("gone")), 1));
    QVERIFY(!nowhere.start());
}

void tst_zmqIPC::endpointNames_data()
{
    QTest::addColumn<QString>("appDir");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QString>("folder");
    QTest::newRow("installed") << "/opt/korva" << 11223 << "ipc:///opt/korva/ipc/11223" << "/opt/korva/ipc";
    // A trailing slash on the application folder is not doubled in the result.
    QTest::newRow("trailing slash") << "/srv/site/" << 5 << "ipc:///srv/site/ipc/5" << "/srv/site/ipc";
    QTest::newRow("root") << "/" << 11223 << "ipc:///ipc/11223" << "/ipc";
}

void tst_zmqIPC::endpointNames()
{
    QFETCH(QString, appDir);
    QFETCH(int, port);
    QFETCH(QString, endpoint);
    QFETCH(QString, folder);
    QCOMPARE(IpcEndpoint::forFolder(appDir, port), endpoint);
    QCOMPARE(IpcEndpoint::folder(appDir), folder);
    QCOMPARE(IpcEndpoint::socketPath(endpoint), endpoint.mid(6));
    QCOMPARE(IpcEndpoint::socketPath(QStringLiteral("tcp://127.0.0.1:11223")), QString());
    QCOMPARE(IpcEndpoint::problem(endpoint), QString());
}

void tst_zmqIPC::tooLongSocketPathNamedInTheLog()
{
    QCOMPARE(IpcEndpoint::maxPathBytes(), 107);
    // 107 bytes is the most a socket path may have; 108 is one too many.
    const QString base = m_appDir->path() + QLatin1Char('/');
    // Pads with 'a' to exactly 107 characters. All are ASCII, so this is also 107 bytes, and over
    // has 108.
    const QString fits = base + QString(107 - base.size(), QLatin1Char('a'));
    const QString over = fits + QLatin1Char('a');
    QCOMPARE(IpcEndpoint::problem(QStringLiteral("ipc://") + fits), QString());
    QCOMPARE(IpcEndpoint::problem(QStringLiteral("ipc://") + over),
             QStringLiteral("IPC socket path too long: 108 bytes where the system allows 107: %1").arg(over));
    // Bytes count, not characters: "ä" takes two.
    const QString wide = fits.left(fits.size() - 1) + QChar(0xe4);
    QVERIFY(IpcEndpoint::problem(QStringLiteral("ipc://") + wide).startsWith(QStringLiteral("IPC socket path too long: 108 bytes")));

    // The longest path binds and is reached.
    {
        // The block scope destroys this master and slave before the too-long case runs.
        zmqIPC_Master master(QStringLiteral("ipc://") + fits);
        QVERIFY(master.start());
        zmqIPC_Slave slave(QStringLiteral("ipc://") + fits, QStringLiteral("x"));
        Inbox inbox(&master);
        QVERIFY(slave.start());
        QVERIFY(slave.send(QStringLiteral("hi")));
        QVERIFY(waitUntil([&] { return inbox.messages.size() == 1; }));
    }

    // One more byte: both ends say why in the log, and neither starts.
    TestSupport::LogCapture log;
    zmqIPC_Master master(QStringLiteral("ipc://") + over);
    QSignalSpy started(&master, &zmqIPC_Connection::started);
    QVERIFY(!master.start());
    zmqIPC_Slave slave(QStringLiteral("ipc://") + over, QStringLiteral("x"));
    QVERIFY(!slave.start());
    QCOMPARE(started.count(), 0);
    const QString line = QStringLiteral("\"  IPC socket path too long: 108 bytes where the system allows 107: %1\"").arg(over);
    // Exactly two copies of the line, one from the master and one from the slave.
    QCOMPARE(log.lines().count(line), 2);
}

void tst_zmqIPC::folderChecks_data()
{
    // setup is a small language. Empty creates nothing. "dir MODE [UID]" creates a folder with
    // that octal mode and, optionally, that owner. "file" creates a plain file, and "link" creates
    // a symlink to a private folder.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing") << "" << int(IpcFolder::Status::Missing) << "%1 does not exist";
    QTest::newRow("private") << "dir 0700" << int(IpcFolder::Status::Ready) << "";
    QTest::newRow("group may read") << "dir 0740" << int(IpcFolder::Status::Refused)
                                    << "%1 can be reached by other users (mode 0740; it must be 0700)";
    QTest::newRow("others may enter") << "dir 0701" << int(IpcFolder::Status::Refused)
                                      << "%1 can be reached by other users (mode 0701; it must be 0700)";
    QTest::newRow("sticky and open") << "dir 1777" << int(IpcFolder::Status::Refused)
                                     << "%1 can be reached by other users (mode 1777; it must be 0700)";
    QTest::newRow("a file") << "file" << int(IpcFolder::Status::Refused) << "%1 is not a folder";
    QTest::newRow("a symlink to a private folder") << "link" << int(IpcFolder::Status::Refused) << "%1 is not a folder";
    // Only root can give a folder to another user, so that row exists only when the effective user
    // id is 0.
    if (::geteuid() == 0)
        QTest::newRow("another user's") << "dir 0700 65534" << int(IpcFolder::Status::Refused)
                                        << "%1 belongs to user id 65534, not to this process's user id 0";
}

void tst_zmqIPC::folderChecks()
{
    QFETCH(QString, setup);
    QFETCH(int, status);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ipc"));
    const QByteArray native = QFile::encodeName(path);
    // With SkipEmptyParts an empty setup gives no words, words.value(0) is empty, and nothing is
    // created.
    const QStringList words = setup.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.value(0) == QLatin1String("dir")) {
        QVERIFY(QDir().mkdir(path));
        // Parsed in base 8, so "0740" becomes that mode and not decimal 740.
        QCOMPARE(::chmod(native.constData(), mode_t(words.value(1).toUInt(nullptr, 8))), 0);
        if (words.size() > 2)
            QCOMPARE(::chown(native.constData(), uid_t(words.value(2).toUInt()), gid_t(-1)), 0);
    } else if (words.value(0) == QLatin1String("file")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (words.value(0) == QLatin1String("link")) {
        QVERIFY(QDir().mkdir(dir.filePath(QStringLiteral("elsewhere"))));
        // The target is 0700, so the only reason left for refusal is that the path itself is a
        // link: check() does not follow it.
        QVERIFY(QFile::setPermissions(dir.filePath(QStringLiteral("elsewhere")), QFileDevice::ReadOwner
                                          | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("elsewhere")), path));
    }
    const IpcFolder::Result checked = IpcFolder::check(path);
    QCOMPARE(int(checked.status), status);
    // The reason's %1 stands for the checked path.
    QCOMPARE(checked.reason, reason.isEmpty() ? QString() : reason.arg(path));

    // make() creates a missing folder private, and leaves an existing one
    // as it found it: an unsafe folder stays refused.
    const IpcFolder::Result made = IpcFolder::make(path);
    if (setup.isEmpty()) {
        QCOMPARE(int(made.status), int(IpcFolder::Status::Ready));
        struct stat info;
        // lstat looks at the path itself, and masking with 07777 keeps the permission, setuid,
        // setgid and sticky bits.
        QCOMPARE(::lstat(native.constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0700));
    } else {
        QCOMPARE(int(made.status), status);
        QCOMPARE(made.reason, checked.reason);
    }
}

void tst_zmqIPC::sendWithoutSocketFails()
{
    zmqIPC_Master master(m_endpoint);
    zmqIPC_Slave slave(m_endpoint, QStringLiteral("a"));
    // Neither end has started, so neither has a socket to send on.
    QVERIFY(!master.send(QStringLiteral("a"), QStringLiteral("ping")));
    QVERIFY(!slave.send(QStringLiteral("ping")));
}

void tst_zmqIPC::slaveToMasterCarriesIdentity()
{
    zmqIPC_Master master(m_endpoint);
    zmqIPC_Slave slave(m_endpoint, QStringLiteral("8554"));
    Inbox masterIn(&master), slaveIn(&slave);
    QVERIFY(master.start());
    QVERIFY(slave.start());

    QVERIFY(slave.send(QStringLiteral("reset$Cadmill$1.0")));
    // The master reports the slave's identity, here "8554", as the sender.
    QTRY_COMPARE(masterIn.messages, (QList<Message>{{"8554", "reset$Cadmill$1.0"}}));

    QVERIFY(master.send(QStringLiteral("8554"), QStringLiteral("url$rtsp://u:p@127.0.0.1:554/x$Hall/Front/1")));
    // The slave reports every message from the hub with "master" as the sender.
    QTRY_COMPARE(slaveIn.messages, (QList<Message>{{"master", "url$rtsp://u:p@127.0.0.1:554/x$Hall/Front/1"}}));

    // Text is UTF-8 both ways.
    QVERIFY(slave.send(QStringLiteral("reset$Cämera$v€")));
    QTRY_COMPARE(masterIn.messages.size(), 2);
    QCOMPARE(masterIn.messages.last().second, QStringLiteral("reset$Cämera$v€"));
}

void tst_zmqIPC::twoMessagesReportedInOrder()
{
    // Both sides: two messages sent back to back are both reported without
    // any further traffic, so the edge-triggered descriptor is drained.
    zmqIPC_Master master(m_endpoint);
    zmqIPC_Slave slave(m_endpoint, QStringLiteral("w"));
    Inbox masterIn(&master), slaveIn(&slave);
    QVERIFY(master.start());
    QVERIFY(slave.start());

    QVERIFY(slave.send(QStringLiteral("first")));
    QVERIFY(slave.send(QStringLiteral("second")));
    QTRY_COMPARE(masterIn.messages, (QList<Message>{{"w", "first"}, {"w", "second"}}));

    QVERIFY(master.send(QStringLiteral("w"), QStringLiteral("one")));
    QVERIFY(master.send(QStringLiteral("w"), QStringLiteral("two")));
    QTRY_COMPARE(slaveIn.messages, (QList<Message>{{"master", "one"}, {"master", "two"}}));
}

void tst_zmqIPC::inputArrivingDuringSendIsNotLost()
{
    // A message that reaches the hub while the hub is busy sending must still
    // be reported: the send may have taken the descriptor's only edge.
    zmqIPC_Master master(m_endpoint);
    Inbox masterIn(&master);
    QVERIFY(master.start());
    // The routing id "peer" is how the master addresses this raw socket in send().
    auto dealer = rawSocket(zmq::socket_type::dealer);
    dealer->set(zmq::sockopt::routing_id, "peer");
    dealer->connect(m_endpoint.toStdString());
    sendFrames(*dealer, {"hello"});
    QTRY_COMPARE(masterIn.messages.size(), 1);

    for (int round = 0; round < 20; ++round) {
        sendFrames(*dealer, {QByteArray::number(round)});
        QThread::msleep(5);  // let it land while the event loop is not running
        // The hub's send runs while the number sent above is already waiting at its socket.
        QVERIFY(master.send(QStringLiteral("peer"), QStringLiteral("busy")));
        // round + 2 because the initial "hello" is counted as well.
        QTRY_COMPARE(masterIn.messages.size(), round + 2);
        QCOMPARE(masterIn.messages.last().second, QString::number(round));
    }
}

void tst_zmqIPC::zeroLengthPayload_data()
{
    QTest::addColumn<bool>("toMaster");
    QTest::newRow("slave to master") << true;
    QTest::newRow("master to slave") << false;
}

void tst_zmqIPC::zeroLengthPayload()
{
    QFETCH(bool, toMaster);
    zmqIPC_Master master(m_endpoint);
    zmqIPC_Slave slave(m_endpoint, QStringLiteral("e"));
    Inbox masterIn(&master), slaveIn(&slave);
    QVERIFY(master.start());
    QVERIFY(slave.start());
    QVERIFY(slave.send(QStringLiteral("hi")));
    QTRY_COMPARE(masterIn.messages.size(), 1);

    if (toMaster) {
        // An empty QString is sent as a zero-length payload.
        QVERIFY(slave.send(QString()));
        QTRY_COMPARE(masterIn.messages.size(), 2);
        // A zero-length payload is reported with an empty message, not dropped.
        QCOMPARE(masterIn.messages.last(), Message("e", ""));
    } else {
        QVERIFY(master.send(QStringLiteral("e"), QString()));
        QTRY_COMPARE(slaveIn.messages, (QList<Message>{{"master", ""}}));
    }
}

void tst_zmqIPC::masterReportsFirstPayloadFrameOnly()
{
    zmqIPC_Master master(m_endpoint);
    Inbox masterIn(&master);
    QVERIFY(master.start());
    auto dealer = rawSocket(zmq::socket_type::dealer);
    dealer->set(zmq::sockopt::routing_id, "multi");
    dealer->connect(m_endpoint.toStdString());

    QList<QByteArray> many;
    // 300 frames carried in one message.
    for (int i = 0; i < 300; ++i)
        many.append("part" + QByteArray::number(i));
    sendFrames(*dealer, {"a", "b", "c"});
    sendFrames(*dealer, many);
    // The first payload frame is empty, and an empty first frame is still the one reported.
    sendFrames(*dealer, {"", "ignored"});
    sendFrames(*dealer, {"single"});
    // Framing stays aligned: each message is one report, the rest is dropped.
    QTRY_COMPARE(masterIn.messages,
                 (QList<Message>{{"multi", "a"}, {"multi", "part0"}, {"multi", ""}, {"multi", "single"}}));
}

void tst_zmqIPC::slaveReportsEveryFrame()
{
    // A ROUTER bound by the test takes the hub's place, so the slave connects to it.
    auto router = rawSocket(zmq::socket_type::router);
    router->bind(m_endpoint.toStdString());
    zmqIPC_Slave slave(m_endpoint, QStringLiteral("s1"));
    Inbox slaveIn(&slave);
    QVERIFY(slave.start());
    QVERIFY(slave.send(QStringLiteral("reset")));
    // The ROUTER puts the sender's identity first, so the slave's message shows up as "s1"
    // followed by exactly one payload frame.
    const QList<QByteArray> got = receiveFrames(*router);
    QCOMPARE(got, (QList<QByteArray>{"s1", "reset"}));

    // The first frame routes to "s1"; the slave reports each of the three remaining frames
    // separately, the empty one included.
    sendFrames(*router, {"s1", "x", "", "z"});
    QTRY_COMPARE(slaveIn.messages, (QList<Message>{{"master", "x"}, {"master", ""}, {"master", "z"}}));
}

void tst_zmqIPC::binaryFramesDecodeWithoutHarm()
{
    zmqIPC_Master master(m_endpoint);
    Inbox masterIn(&master);
    QVERIFY(master.start());
    auto dealer = rawSocket(zmq::socket_type::dealer);
    // An identity holding a NUL and bytes that are not valid UTF-8.
    dealer->set(zmq::sockopt::routing_id, zmq::const_buffer("\xff\x00\xfe", 3));
    dealer->connect(m_endpoint.toStdString());

    // Ten bytes; giving the length keeps the embedded NULs that a plain C string would end at.
    const QByteArray binary("\x00\xff\xc3\x28$\x00kill", 10);
    sendFrames(*dealer, {binary});
    sendFrames(*dealer, {"after"});
    QTRY_COMPARE(masterIn.messages.size(), 2);
    // The sender identity is likewise decoded over its full three bytes.
    QCOMPARE(masterIn.messages[0].first, QString::fromUtf8("\xff\x00\xfe", 3));
    // Decoded over the frame's whole length: embedded NULs do not cut it short.
    const QString decoded = QString::fromUtf8(binary.constData(), binary.size());
    QCOMPARE(masterIn.messages[0].second, decoded);
    QVERIFY(decoded.endsWith(QLatin1String("kill")));
    // A message sent after the binary one is reported normally.
    QCOMPARE(masterIn.messages[1].second, QStringLiteral("after"));
}

void tst_zmqIPC::sendToStrangerVanishes()
{
    zmqIPC_Master master(m_endpoint);
    zmqIPC_Slave slave(m_endpoint, QStringLiteral("known"));
    Inbox masterIn(&master), slaveIn(&slave);
    QVERIFY(master.start());
    QVERIFY(slave.start());
    QVERIFY(slave.send(QStringLiteral("hi")));
    QTRY_COMPARE(masterIn.messages.size(), 1);

    QVERIFY(master.send(QStringLiteral("nobody"), QStringLiteral("lost")));
    // An unknown identity and an empty one: send() still returns true, and neither message reaches
    // the known slave.
    QVERIFY(master.send(QString(), QStringLiteral("lost too")));
    QVERIFY(master.send(QStringLiteral("known"), QStringLiteral("kept")));
    QTRY_COMPARE(slaveIn.messages, (QList<Message>{{"master", "kept"}}));
}

void tst_zmqIPC::restartedPeerReachableAgain()
{
    zmqIPC_Master master(m_endpoint);
    Inbox masterIn(&master);
    QVERIFY(master.start());

    for (int life = 0; life < 3; ++life) {
        // Each life is a new slave with the same identity, destroyed at the end of the iteration.
        zmqIPC_Slave peer(m_endpoint, QStringLiteral("8554"));
        Inbox peerIn(&peer);
        QVERIFY(peer.start());
        QVERIFY(peer.send(QStringLiteral("reset")));
        // Every new life's announcement adds exactly one report at the master.
        QTRY_COMPARE(masterIn.messages.size(), life + 1);
        QVERIFY(master.send(QStringLiteral("8554"), QStringLiteral("streaming%1").arg(life)));
        QTRY_COMPARE(peerIn.messages, (QList<Message>{{"master", QStringLiteral("streaming%1").arg(life)}}));
    }
}

void tst_zmqIPC::peerTakesOverLiveIdentity()
{
    // A replacement process may connect before the old one's connection is gone.
    zmqIPC_Master master(m_endpoint);
    Inbox masterIn(&master);
    QVERIFY(master.start());
    zmqIPC_Slave old(m_endpoint, QStringLiteral("8555"));
    Inbox oldIn(&old);
    QVERIFY(old.start());
    QVERIFY(old.send(QStringLiteral("reset")));
    QTRY_COMPARE(masterIn.messages.size(), 1);

    // The replacement connects while the old slave is still alive and connected.
    zmqIPC_Slave fresh(m_endpoint, QStringLiteral("8555"));
    Inbox freshIn(&fresh);
    QVERIFY(fresh.start());
    QVERIFY(fresh.send(QStringLiteral("reset")));
    QTRY_COMPARE(masterIn.messages.size(), 2);
    QVERIFY(master.send(QStringLiteral("8555"), QStringLiteral("url$a$b")));
    QTRY_COMPARE(freshIn.messages, (QList<Message>{{"master", "url$a$b"}}));
    // The old slave gets nothing: the message goes only to the newer connection with that
    // identity.
    QCOMPARE(oldIn.messages.size(), 0);
}

void tst_zmqIPC::oversizedFrameDisconnectsPeer()
{
    zmqIPC_Master master(m_endpoint);
    Inbox masterIn(&master);
    QVERIFY(master.start());
    auto dealer = rawSocket(zmq::socket_type::dealer);
    dealer->set(zmq::sockopt::routing_id, "big");
    dealer->connect(m_endpoint.toStdString());
    // One byte more than the master's frame limit.
    sendFrames(*dealer, {QByteArray(int(zmqIPC_Master::maxFrameSize()) + 1, 'x')});

    // Other peers are unaffected.
    zmqIPC_Slave slave(m_endpoint, QStringLiteral("small"));
    QVERIFY(slave.start());
    QVERIFY(slave.send(QStringLiteral("ping")));
    // Only the small peer's ping is reported; the oversized frame never shows up.
    QTRY_COMPARE(masterIn.messages, (QList<Message>{{"small", "ping"}}));
}

void tst_zmqIPC::floodIsDrainedWithoutHoldingTheLoop()
{
    zmqIPC_Master master(m_endpoint);
    int received = 0;
    int ticksDuringFlood = 0;
    connect(&master, &zmqIPC_Connection::messageReceived, this, [&] { ++received; });
    QVERIFY(master.start());

    auto dealer = rawSocket(zmq::socket_type::dealer);
    dealer->set(zmq::sockopt::routing_id, "flood");
    // In ZeroMQ a high-water mark of 0 means no limit.
    dealer->set(zmq::sockopt::sndhwm, 0);  // queue everything on the sending side
    dealer->connect(m_endpoint.toStdString());
    sendFrames(*dealer, {"first"});
    QTRY_COMPARE(received, 1);

    const int count = 10000;
    for (int i = 0; i < count; ++i)
        sendFrames(*dealer, {QByteArray(i % 7 ? "ping" : "ping$with$args")});
    QThread::msleep(200);  // let the hub's queue fill while the loop is not running

    QTimer tick;
    // An interval of 0 fires on each pass of the event loop once pending events are handled.
    tick.setInterval(0);
    connect(&tick, &QTimer::timeout, this, [&] {
        // Ticks count only after the first flood message and before the last one, that is while
        // the hub is still draining.
        if (received > 1 && received < count + 1)
            ++ticksDuringFlood;
    });
    tick.start();
    // count + 1 because the earlier "first" is counted too.
    QTRY_COMPARE_WITH_TIMEOUT(received, count + 1, 30000);
    // The hub handles a bounded batch per pass, so timers ran while it drained.
    QVERIFY2(ticksDuringFlood > 0, qPrintable(QString::number(ticksDuringFlood)));
}

void tst_zmqIPC::slowReaderDoesNotGrowTheQueue()
{
    zmqIPC_Master master(m_endpoint);
    Inbox masterIn(&master);
    QVERIFY(master.start());

    // A peer that announces itself and then never reads.
    auto dealer = rawSocket(zmq::socket_type::dealer);
    dealer->set(zmq::sockopt::routing_id, "slow");
    dealer->connect(m_endpoint.toStdString());
    sendFrames(*dealer, {"reset"});
    QTRY_COMPARE(masterIn.messages.size(), 1);

    // 20,000 messages of 16 KiB (320 MiB) to it: every send returns at once
    // and succeeds, and once the high-water marks are reached the hub drops
    // instead of queueing, so only a bounded part ever reaches the peer.
    const int sent = 20000;
    // 16,384 characters per message.
    const QString chunk(16 * 1024, QLatin1Char('u'));
    for (int i = 0; i < sent; ++i)
        QVERIFY(master.send(QStringLiteral("slow"), chunk));

    int received = 0;
    QVERIFY(waitUntil([&] {
        zmq::message_t frame;
        while (dealer->recv(frame, zmq::recv_flags::dontwait))
            ++received;
        // The first 1000 messages show the peer does get data before the counting of the rest
        // begins.
        return received >= 1000;
    }));
    // Read whatever is still in flight until the peer stays empty for a while.
    int quietRounds = 0;
    // Ends after 20 empty reads in a row, about half a second (20 × 25 ms) without a frame.
    while (quietRounds < 20) {
        zmq::message_t frame;
        if (dealer->recv(frame, zmq::recv_flags::dontwait)) {
            ++received;
            quietRounds = 0;
        } else {
            ++quietRounds;
            QTest::qWait(25);
        }
    }
    // Fewer than half of the 20,000, that is under 10,000, may reach the peer.
    QVERIFY2(received < sent / 2, qPrintable(QString::number(received)));
}

void tst_zmqIPC::closeLingerDeliversQueuedMessages()
{
    // Messages still queued in the hub when it closes reach the peer only
    // with a linger: the context's own is zero, and with it this test loses
    // the tail of the burst, the closing "kill" included.
    zmqIPC_Master master(m_endpoint);
    // A 500 ms linger applied when the master closes its socket.
    master.setCloseLinger(500);
    Inbox masterIn(&master);
    QVERIFY(master.start());
    auto dealer = rawSocket(zmq::socket_type::dealer);
    dealer->set(zmq::sockopt::routing_id, "late");
    dealer->connect(m_endpoint.toStdString());
    sendFrames(*dealer, {"reset"});
    QTRY_COMPARE(masterIn.messages.size(), 1);

    // Several megabytes right before the close: the tail is likely still in
    // the hub's queue, and fewer messages than the queues hold, so the
    // high-water marks drop nothing.
    const QString chunk(16 * 1024, QLatin1Char('q'));
    // 600 messages of 16 KiB, 9,600 KiB in all, then "kill" as the last one.
    for (int i = 0; i < 600; ++i)
        QVERIFY(master.send(QStringLiteral("late"), chunk));
    QVERIFY(master.send(QStringLiteral("late"), QStringLiteral("kill")));
    // Stopped at once, while the tail of the burst may still be queued in the hub.
    master.stop();

    bool gotLast = false;
    int received = 0;
    waitUntil(
        [&] {
            zmq::message_t frame;
            while (dealer->recv(frame, zmq::recv_flags::dontwait)) {
                ++received;
                // gotLast is true only while the latest frame read is "kill", so it also shows
                // that "kill" came last.
                gotLast = frame.to_string() == "kill";
            }
            return gotLast;
        },
        10000);
    QVERIFY2(gotLast, qPrintable(QString::number(received)));
    // 601 is the 600 chunks plus "kill": every queued message was delivered.
    QCOMPARE(received, 601);
}

QTEST_GUILESS_MAIN(tst_zmqIPC)
#include "tst_zmqipc.moc"
