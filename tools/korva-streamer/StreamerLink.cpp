#include "StreamerLink.h"

#include "zmqIPC_Slave.h"

#include <QDebug>

namespace {

const QChar kSeparator = QLatin1Char('$');

// More sources than any site has; a flood of "url" messages stops here.
constexpr int kMaxSources = 4096;

} // namespace

StreamerLink::StreamerLink(const QString &endpoint, const QString &key, QObject *parent)
    : QObject(parent), m_slave(new zmqIPC_Slave(endpoint, key, this))
{
    m_pingTimer.setInterval(5000);
    connect(&m_pingTimer, &QTimer::timeout, this, [this] { m_slave->send(QStringLiteral("ping")); });
    connect(m_slave, &zmqIPC_Connection::messageReceived, this, &StreamerLink::handleMessage);
}

StreamerLink::~StreamerLink()
{
    m_slave->stop();
}

bool StreamerLink::start()
{
    if (!m_slave->start())
        return false;
    m_slave->send(QStringList{QStringLiteral("reset"), QStringLiteral("Cadmill"), QStringLiteral(CADMILL_VERSION)}
                      .join(kSeparator));
    m_pingTimer.start();
    return true;
}

StreamerLink::Source StreamerLink::parseUrlFields(const QStringList &fields)
{
    // fields[0] is "url".
    if (fields.size() < 3)
        return {fields.value(1), QString()};
    return {fields.mid(1, fields.size() - 2).join(kSeparator), fields.last()};
}

void StreamerLink::handleMessage(const QString &, const QString &message)
{
    const QStringList fields = message.split(kSeparator);
    const QString &command = fields.first();
    if (command == QLatin1String("url")) {
        if (m_pending.size() < kMaxSources)
            m_pending.append(parseUrlFields(fields));
    } else if (command == QLatin1String("streaming")) {
        const QList<Source> sources = m_pending;
        m_pending.clear();
        emit sourcesReceived(sources);
    } else if (command == QLatin1String("pong")) {
        // The service is alive; nothing else to do.
    } else if (command == QLatin1String("kill")) {
        qInfo().noquote() << "Killed by the service, exiting";
        m_pingTimer.stop();
        emit killed();
    } else {
        // The message may carry a URL: its command word is enough.
        qInfo().noquote() << QStringLiteral("Ignoring message: %1").arg(command.left(40));
    }
}
