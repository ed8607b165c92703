#include "CentralConsole.h"

#include "PacketCodec.h"

#include <QDateTime>
#include <QTextStream>

CentralConsole::CentralConsole(const ConsoleOptions &options, QTextStream &out, QObject *parent)
    : QObject(parent), m_options(options), m_out(out)
{
    m_pingTimer.setInterval(options.pingIntervalMs);
    connect(&m_pingTimer, &QTimer::timeout, this, &CentralConsole::ping);
    m_repushTimer.setInterval(options.repushIntervalMs);
    connect(&m_repushTimer, &QTimer::timeout, this, &CentralConsole::repush);
    connect(&m_endpoint, &CentralEndpoint::received, this, &CentralConsole::handlePayload);
}

bool CentralConsole::start(QString *error)
{
    if (!m_options.key.secretKey.isEmpty()) {
        m_endpoint.setCurveServer(m_options.key.secretKey);
        if (m_options.hasAllowList) {
            m_zap = std::make_unique<ZapHandler>(m_endpoint.context(), m_options.allowedKeys);
            connect(m_zap.get(), &ZapHandler::refused, this, [this](const QByteArray &key, const QString &address) {
                print(QStringLiteral("refused service key %1... from %2 (not on the allow list)")
                          .arg(QString::fromLatin1(key.left(8)), address));
            });
            if (!m_zap->start(error))
                return false;
        }
    }
    if (!m_endpoint.bind(m_options.address, m_options.pubPort, m_options.pullPort, error))
        return false;
    m_endpoint.watch();
    print(QStringLiteral("publishing on %1, collecting on %2, probe %3 every %4 ms, %5")
              .arg(m_endpoint.pubEndpoint(), m_endpoint.pullEndpoint(), QString::number(m_options.probe),
                   QString::number(m_options.pingIntervalMs),
                   m_options.key.secretKey.isEmpty() ? QStringLiteral("in clear")
                   : m_options.hasAllowList
                       ? QStringLiteral("CURVE, %1 allowed service keys").arg(m_options.allowedKeys.size())
                       : QStringLiteral("CURVE, any service key")));
    ping();
    m_pingTimer.start();
    return true;
}

Packet CentralConsole::pingPacket(qint32 number)
{
    Packet packet;
    packet.set_client_type(SERVICE);
    packet.mutable_ping()->set_number(number);
    return packet;
}

Packet CentralConsole::helloAck(const QString &clientId)
{
    Packet packet;
    packet.set_client_type(SERVICE);
    packet.set_client_id(clientId.toStdString());
    packet.mutable_hello()->set_to_id(clientId.toStdString());
    return packet;
}

Packet CentralConsole::dataPacket(const QString &clientId, const SystemData &site)
{
    Packet packet;
    packet.set_client_type(SERVICE);
    packet.set_client_id(clientId.toStdString());
    *packet.mutable_data() = site;
    return packet;
}

Packet CentralConsole::generateIoPacket(const QString &clientId, int ioId, const QString &page)
{
    Packet packet;
    packet.set_client_type(SERVICE);
    packet.set_client_id(clientId.toStdString());
    CommandRequest *command = packet.mutable_command();
    command->set_type(GENERATE_IO);
    command->add_str_rs(QString::number(ioId).toStdString());
    command->add_str_rs(page.toStdString());
    return packet;
}

void CentralConsole::ping()
{
    send(pingPacket(m_options.probe));
}

void CentralConsole::handlePayload(QByteArray payload)
{
    Packet packet;
    if (!PacketCodec::decode(payload, &packet)) {
        print(QStringLiteral("undecodable payload of %1 bytes").arg(payload.size()));
        return;
    }
    const QString from = PacketCodec::clientId(packet);
    switch (PacketCodec::kind(packet)) {
    case PacketCodec::KindHello: {
        QStringList data;
        for (const std::string &s : packet.hello().str_data())
            data.append(QString::fromStdString(s));
        print(QStringLiteral("hello from %1: host %2, ioPath %3, eventPort %4")
                  .arg(from, data.value(0), data.value(1), data.value(2)));
        send(helloAck(from));
        if (m_options.clientId.isEmpty() || m_options.clientId == from) {
            m_registered.insert(from);
            push(from);
            if (m_options.repushIntervalMs > 0 && !m_repushTimer.isActive())
                m_repushTimer.start();
            if (m_options.once)
                emit finished();
        }
        break;
    }
    case PacketCodec::KindPong:
        print(QStringLiteral("pong from %1: number %2").arg(from, QString::number(packet.pong().number())));
        break;
    default:
        print(QStringLiteral("packet of kind %1 from %2").arg(QString::number(PacketCodec::kind(packet)), from));
        break;
    }
}

void CentralConsole::repush()
{
    for (const QString &clientId : qAsConst(m_registered))
        push(clientId);
}

void CentralConsole::push(const QString &clientId)
{
    if (m_options.hasSite) {
        send(dataPacket(clientId, m_options.site));
        const SystemData &site = m_options.site;
        print(QStringLiteral("pushed the site to %1: %2 DVRs, %3 streams, %4 IOs, %5 doors")
                  .arg(clientId, QString::number(site.dvrs_size()), QString::number(site.streams_size()),
                       QString::number(site.ios_size()), QString::number(site.doors_size())));
    }
    for (const auto &page : qAsConst(m_options.ioPages)) {
        send(generateIoPacket(clientId, page.first, page.second));
        print(QStringLiteral("sent GENERATE_IO for IO %1 (%2 bytes of page) to %3")
                  .arg(QString::number(page.first), QString::number(page.second.toUtf8().size()), clientId));
    }
}

void CentralConsole::print(const QString &line)
{
    m_out << QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss.zzz")) << ' ' << line << Qt::endl;
}

void CentralConsole::send(const Packet &packet)
{
    m_endpoint.publish(PacketCodec::encode(packet));
}
