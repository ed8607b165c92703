#include "Streamer.h"

#include "RtspProbe.h"
#include "RtspUrl.h"
#include "zmqIPC_Slave.h"

#include <QDebug>

namespace {

const QChar kSeparator = QLatin1Char('$');

} // namespace

Streamer::Streamer(const QString &endpoint, const QString &key, QObject *parent)
    : QObject(parent), m_slave(new zmqIPC_Slave(endpoint, key, this)), m_key(key)
{
    m_pingTimer.setInterval(5000);
    connect(&m_pingTimer, &QTimer::timeout, this, [this] { m_slave->send(QStringLiteral("ping")); });
    connect(m_slave, &zmqIPC_Connection::messageReceived, this, &Streamer::handleMessage);
}

Streamer::~Streamer()
{
    m_slave->stop();
}

bool Streamer::start()
{
    if (!m_slave->start())
        return false;
    m_slave->send(QStringList{QStringLiteral("reset"), QStringLiteral("Cadmill"), QStringLiteral(CADMILL_VERSION)}
                      .join(kSeparator));
    m_pingTimer.start();
    return true;
}

Streamer::Source Streamer::parseUrlFields(const QStringList &fields)
{
    // fields[0] is "url".
    if (fields.size() < 3)
        return {fields.value(1), QString()};
    return {fields.mid(1, fields.size() - 2).join(kSeparator), fields.last()};
}

void Streamer::handleMessage(const QString &, const QString &message)
{
    const QStringList fields = message.split(kSeparator);
    const QString &command = fields.first();
    if (command == QLatin1String("url")) {
        m_pending.append(parseUrlFields(fields));
    } else if (command == QLatin1String("streaming")) {
        startStreaming();
    } else if (command == QLatin1String("pong")) {
        qInfo().noquote() << "Pong from the service";
    } else if (command == QLatin1String("kill")) {
        qInfo().noquote() << "Killed by the service, exiting";
        m_pingTimer.stop();
        emit killed();
    } else {
        qInfo().noquote() << QStringLiteral("Ignoring message: %1").arg(message.left(200));
    }
}

void Streamer::startStreaming()
{
    const QList<Source> sources = m_pending;
    m_pending.clear();
    qInfo().noquote() << QStringLiteral("Streaming %1 source(s) (stand-in: sources are checked, not re-streamed)")
                             .arg(sources.size());
    for (int i = 0; i < sources.size(); ++i) {
        const Source &source = sources.at(i);
        qInfo().noquote() << QStringLiteral("Source %1: %2 %3")
                                 .arg(QString::number(i + 1), source.second, RtspUrl::masked(source.first));
        auto *probe = new RtspProbe(source.first, m_probeTimeoutMs, this);
        connect(probe, &RtspProbe::finished, this, [probe, name = source.second](bool reachable, const QString &detail) {
            qInfo().noquote() << QStringLiteral("Source %1 %2: %3")
                                     .arg(name, reachable ? QStringLiteral("reachable") : QStringLiteral("unreachable"),
                                          detail);
            probe->deleteLater();
        });
        probe->start();
    }
}
