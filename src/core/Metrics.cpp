#include "Metrics.h"

#include "CentralMetrics.h"
#include "HttpServerMetrics.h"
#include "IoBoardMetrics.h"
#include "MetricFamilies.h"
#include "ProcessStats.h"
#include "StreamerMetrics.h"
#include "VideoChannelMetrics.h"

#include <prometheus/text_serializer.h>

#include <QCoreApplication>

namespace {

// Names may hold any character; a separator below every printable one keeps
// "Hall" + "1" apart from "Hall1" + "" and sorts the way the pages read.
const QChar Separator(0x1f);

QString key(const QStringList &parts)
{
    return parts.join(Separator);
}

QString number(qint64 value)
{
    // Ports and channels sort by value: fixed width.
    return QStringLiteral("%1").arg(value, 12, 10, QLatin1Char('0'));
}

template <typename T>
QList<QSharedPointer<const T>> constList(const QMap<QString, QSharedPointer<T>> &map)
{
    QList<QSharedPointer<const T>> list;
    list.reserve(map.size());
    for (const QSharedPointer<T> &item : map)
        list.append(item);
    return list;
}

// Detaches and forgets whatever is not kept (and passes the filter).
template <typename T, typename Filter>
void retain(QMap<QString, QSharedPointer<T>> &map, const QList<QSharedPointer<T>> &kept, Filter filter)
{
    for (auto it = map.begin(); it != map.end();) {
        if (filter(*it.value()) && !kept.contains(it.value())) {
            it.value()->detach();
            it = map.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

Metrics::Metrics()
    : m_registry(std::make_unique<prometheus::Registry>())
    , m_families(std::make_unique<MetricFamilies>(*m_registry))
    , m_central(std::make_unique<CentralMetrics>(m_families.get()))
{
    // Present from the first scrape, read at every one.
    m_families->residentMemory.Add({});
    m_families->openFds.Add({});
    m_families->maxFds.Add({});
    m_families->cpuSeconds.Add({});
    m_families->startTime.Add({});
}

Metrics::~Metrics()
{
    // Handles still held elsewhere must not reach into a dead registry.
    for (auto &item : m_videoChannels)
        item->detach();
    for (auto &item : m_ioBoards)
        item->detach();
    for (auto &item : m_streamers)
        item->detach();
    for (auto &item : m_httpServers)
        item->detach();
}

Metrics &Metrics::instance()
{
    static Metrics metrics;
    return metrics;
}

void Metrics::setClock(Clock clock)
{
    m_families->nowMs = std::move(clock);
}

qint64 Metrics::nowMs() const
{
    return m_families->nowMs();
}

QSharedPointer<VideoChannelMetrics> Metrics::videoChannel(const QString &dvr, const QString &stream, int channel)
{
    QSharedPointer<VideoChannelMetrics> &item = m_videoChannels[key({dvr, stream, number(channel)})];
    if (!item)
        item.reset(new VideoChannelMetrics(m_families.get(), dvr, stream, channel));
    return item;
}

QSharedPointer<IoBoardMetrics> Metrics::ioBoard(const QString &dvr, const QString &board)
{
    QSharedPointer<IoBoardMetrics> &item = m_ioBoards[key({dvr, board})];
    if (!item)
        item.reset(new IoBoardMetrics(m_families.get(), dvr, board));
    return item;
}

QSharedPointer<StreamerMetrics> Metrics::streamer(const QString &port)
{
    bool numeric = false;
    const qint64 value = port.toLongLong(&numeric);
    QSharedPointer<StreamerMetrics> &item = m_streamers[numeric ? number(value) : port];
    if (!item)
        item.reset(new StreamerMetrics(m_families.get(), port));
    return item;
}

QSharedPointer<HttpServerMetrics> Metrics::httpServer(const QString &server, quint16 port)
{
    QSharedPointer<HttpServerMetrics> &item = m_httpServers[key({server, number(port)})];
    if (!item)
        item.reset(new HttpServerMetrics(m_families.get(), server, port));
    return item;
}

CentralMetrics &Metrics::central()
{
    return *m_central;
}

const CentralMetrics &Metrics::central() const
{
    return *m_central;
}

void Metrics::retainVideoChannels(const QList<QSharedPointer<VideoChannelMetrics>> &kept)
{
    retain(m_videoChannels, kept, [](const VideoChannelMetrics &) { return true; });
}

void Metrics::retainIoBoards(const QList<QSharedPointer<IoBoardMetrics>> &kept)
{
    retain(m_ioBoards, kept, [](const IoBoardMetrics &) { return true; });
}

void Metrics::retainStreamers(const QList<QSharedPointer<StreamerMetrics>> &kept)
{
    retain(m_streamers, kept, [](const StreamerMetrics &) { return true; });
}

void Metrics::retainHttpServers(const QString &server, const QList<QSharedPointer<HttpServerMetrics>> &kept)
{
    retain(m_httpServers, kept, [&server](const HttpServerMetrics &item) { return item.server() == server; });
}

QList<QSharedPointer<const VideoChannelMetrics>> Metrics::videoChannels() const
{
    return constList(m_videoChannels);
}

QList<QSharedPointer<const IoBoardMetrics>> Metrics::ioBoards() const
{
    return constList(m_ioBoards);
}

QList<QSharedPointer<const StreamerMetrics>> Metrics::streamers() const
{
    return constList(m_streamers);
}

QList<QSharedPointer<const HttpServerMetrics>> Metrics::httpServers() const
{
    return constList(m_httpServers);
}

void Metrics::updateProcessFigures()
{
    const ProcessStats stats = ProcessStats::read();
    MetricFamilies &f = *m_families;
    if (stats.residentBytes >= 0)
        f.residentMemory.Add({}).Set(double(stats.residentBytes));
    if (stats.openFds >= 0)
        f.openFds.Add({}).Set(double(stats.openFds));
    if (stats.maxFds >= 0)
        f.maxFds.Add({}).Set(double(stats.maxFds));
    if (stats.startTimeSeconds >= 0)
        f.startTime.Add({}).Set(stats.startTimeSeconds);
    prometheus::Counter &cpu = f.cpuSeconds.Add({});
    if (stats.cpuSeconds > cpu.Value())
        cpu.Increment(stats.cpuSeconds - cpu.Value());

    QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty())
        version = QStringLiteral("unknown");
    if (version != m_version) {
        if (m_buildInfo)
            f.buildInfo.Remove(m_buildInfo);
        m_buildInfo = &f.buildInfo.Add({{"version", MetricFamilies::utf8(version)}});
        m_buildInfo->Set(1);
        m_version = version;
    }
}

QByteArray Metrics::exposition()
{
    updateProcessFigures();
    const std::string text = prometheus::TextSerializer().Serialize(m_registry->Collect());
    return QByteArray(text.data(), int(text.size()));
}
