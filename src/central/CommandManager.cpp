#include "CommandManager.h"

#include "CurveKeyFile.h"
#include "DecodeCost.h"
#include "IoPagePlan.h"
#include "PacketCodec.h"
#include "ServiceKey.h"
#include "SiteData.h"
#include "ZeroMQ.h"
#include "CentralMetrics.h"
#include "Config.h"
#include "Metrics.h"
#include "Utils.h"
#include "Settings.h"
#include "svc.pb.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QHostInfo>
#include <QStringList>

#include <cstdlib>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

const QString Topic = QStringLiteral("services");

// How long stop() gives the worker thread before the forced termination,
// and how often it repeats the stop meanwhile.
constexpr int StopTimeoutMs = 1000;
constexpr int StopRetryMs = 20;

// The most memory a packet may take once decoded (estimated from its bytes
// before decoding). A site of 2,000 rows takes under 1 MB.
constexpr qint64 MaxDecodeCost = 24 * 1024 * 1024;
// After a packet this large, freed memory is handed back to the system.
constexpr int TrimAfterBytes = 1024 * 1024;

} // namespace

CommandManager::CommandManager(QObject *parent)
    : QObject(parent), zmq(new ZeroMQ)
{
    zmq->moveToThread(&thread);
    connect(this, &CommandManager::startZmqEventLoop, zmq, &ZeroMQ::start);
    connect(zmq, &ZeroMQ::started, this, &CommandManager::handleStarted);
    connect(zmq, &ZeroMQ::topicMsgReceived, this, &CommandManager::handleTopicMessage);
    lastPingNumber = 0;
    // The controller seeds the generator once per process, so a restarted
    // service answers with a new number.
    instanceNumber = qint32(std::rand());
}

CommandManager::~CommandManager()
{
    stop();
    delete zmq;
}

void CommandManager::start()
{
    const Config &config = Config::instance();
    // The worker never reads Config: it gets its own copies here.
    zmq->setSubscription(config.subEndpoint, Topic);
    zmq->setPushEndpoint(config.pushEndpoint);
    if (!configureEncryption(config))
        return;  // never a silent fall-back to clear text: the link stays down
    thread.start(QThread::InheritPriority);
    emit startZmqEventLoop();
}

bool CommandManager::configureEncryption(const Config &config)
{
    const QByteArray serverKey = config.serverPublicKey.toLatin1();
    if (serverKey.isEmpty()) {
        qDebug() << "Central link not encrypted (serverPublicKey is empty)";
        zmq->setCurve({}, {}, {});
        return true;
    }
    if (!CurveKeyFile::isZ85Key(serverKey)) {
        // The text itself stays out of the log: it may be a secret key
        // pasted by mistake.
        qDebug() << QStringLiteral("Central link stays down: serverPublicKey is not a key (40 characters of Z85, "
                                   "it has %1)")
                        .arg(config.serverPublicKey.size());
        return false;
    }
    CurveKeyPair own;
    QString error;
    if (!ServiceKey::load(config.appDir, &own, &error)) {
        qDebug() << QStringLiteral("Central link stays down: service key %1").arg(error);
        return false;
    }
    zmq->setCurve(serverKey, own.publicKey, own.secretKey);
    qDebug() << QStringLiteral("Central link encrypted, server key %1, service key %2")
                    .arg(QString::fromLatin1(serverKey), QString::fromLatin1(own.publicKey));
    return true;
}

void CommandManager::stop()
{
    if (!thread.isRunning())
        return;
    zmq->stop();
    thread.quit();
    // A start still on its way to the worker when the first stop came would
    // open the sockets after it; stopping again ends that run as well.
    QDeadlineTimer deadline(StopTimeoutMs);
    while (!thread.wait(StopRetryMs)) {
        if (deadline.hasExpired()) {
            qDebug() << "void CommandManager::stop()";
            qDebug() << "  Central link thread did not end, terminating it";
            thread.terminate();
            thread.wait();
            return;
        }
        zmq->stop();
    }
}

void CommandManager::handleStarted()
{
}

void CommandManager::handleTopicMessage(QByteArray topic, QByteArray data)
{
    Q_UNUSED(topic)
    if (data.size() > TrimAfterBytes)
        trimAfterwards();
    if (DecodeCost::estimate(data, Packet::descriptor(), MaxDecodeCost) > MaxDecodeCost) {
        qDebug() << "void CommandManager::handleTopicMessage(QByteArray, QByteArray)";
        qDebug() << QStringLiteral("  Packet of %1 bytes would take too much memory to decode, dropped")
                        .arg(data.size());
        return;
    }
    Packet packet;
    if (!PacketCodec::decode(data, &packet)) {
        qDebug() << "void CommandManager::handleTopicMessage(QByteArray, QByteArray)";
        qDebug() << "  Can't parse buffer";
        return;
    }
    if (packet.client_type() != SERVICE)
        return;

    const bool forMe = PacketCodec::clientId(packet) == Config::instance().id;
    const int kind = PacketCodec::kind(packet);
    switch (kind) {
    case PacketCodec::KindHello:
        if (forMe)
            qDebug() << QStringLiteral("  Registered id: %1").arg(PacketCodec::clientId(packet));
        break;
    case PacketCodec::KindData:
        if (forMe) {
            storeConfiguration(SiteData::fromMessage(packet.data()));
            Metrics::instance().central().configPushed();
            emit configUpdated();
        }
        break;
    case PacketCodec::KindCommand:
        if (forMe) {
            const CommandRequest &command = packet.command();
            qDebug() << QStringLiteral("kCommand, type: %1").arg(int(command.type()));
            if (command.type() == GENERATE_IO) {
                QStringList args;
                for (const std::string &arg : command.str_rs())
                    args.append(QString::fromUtf8(arg.data(), int(arg.size())));
                generateIo(args);
            }
        }
        break;
    case PacketCodec::KindPing:
        // Accepted whatever its addressee: Central probes every service alike.
        Metrics::instance().central().pinged();
        if (packet.ping().number() == lastPingNumber) {
            sendPong();
        } else {
            lastPingNumber = packet.ping().number();
            emit pingError();
        }
        break;
    default:
        qDebug() << QStringLiteral("  unhandled type: %1").arg(kind);
        break;
    }
}

void CommandManager::trimAfterwards()
{
#ifdef __GLIBC__
    // Queued: runs once the packet's bytes and everything made from them are
    // freed. glibc keeps freed memory of large packets otherwise.
    QMetaObject::invokeMethod(this, [] { ::malloc_trim(0); }, Qt::QueuedConnection);
#endif
}

void CommandManager::registerService()
{
    const Config &config = Config::instance();
    sendPacket(PacketCodec::hello(config.id, QHostInfo::localHostName(), config.ioPath, config.eventPort));
}

void CommandManager::sendPong()
{
    sendPacket(PacketCodec::pong(Config::instance().id, instanceNumber));
}

void CommandManager::sendPacket(const Packet &packet)
{
    zmq->send(PacketCodec::encode(packet));
}

void CommandManager::storeConfiguration(const SiteData &site)
{
    Settings &settings = Settings::instance();
    // One transaction: a crash halfway leaves the previous configuration,
    // and the rows go to disk in one write instead of one per row.
    const bool atomic = settings.beginTransaction();
    if (!atomic) {
        qDebug() << "void CommandManager::storeConfiguration(const SiteData&)";
        qDebug() << "  Can't begin a transaction, storing row by row";
    }
    settings.cleanData();
    // A row that fails is logged by the store and skipped.
    for (const DVRInfo &dvr : site.dvrs)
        settings.insertDVR(dvr);
    for (const StreamInfo &stream : site.streams)
        settings.insertStream(stream);
    for (const IOInfo &io : site.ios)
        settings.insertIO(io);
    for (const DoorInfo &door : site.doors)
        settings.insertDoor(door);
    if (atomic && !settings.commitTransaction()) {
        qDebug() << "void CommandManager::storeConfiguration(const SiteData&)";
        qDebug() << "  Can't commit the configuration, the stored one is kept";
        settings.rollbackTransaction();
    }
}

void CommandManager::generateIo(const QStringList &args)
{
    const Config &config = Config::instance();
    const IoPagePlan plan = IoPagePlan::make(args, config.ios, config.dvrs, config.appDir, config.ioPath);
    if (!plan.ok) {
        qDebug() << plan.refusal;
        return;
    }
    for (const QString &path : plan.paths)
        qDebug() << QStringLiteral("  Generating: %1").arg(path);
    for (const QString &path : plan.paths)
        Utils::writeFile(path, plan.content);
}
