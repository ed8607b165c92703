#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSharedPointer>
#include <QString>

#include <functional>
#include <memory>

class CentralMetrics;
class HttpServerMetrics;
class IoBoardMetrics;
class StreamerMetrics;
class VideoChannelMetrics;
struct MetricFamilies;
namespace prometheus {
class Counter;
class Gauge;
class Registry;
}

// The service's figures for /metrics and /status, process-wide, so that they
// outlive the components that a configuration push deletes and recreates.
// A component asks for the series of what it runs (a channel, a board, a
// streamer, a port) when it starts, keeps the handle and reports into it
// with one call where things happen; asking again for the same labels gives
// the same series, so the counters carry on across pushes. retain...() at a
// component's start removes the series of what the configuration no longer
// holds. Main thread only.
class Metrics
{
public:
    using Clock = std::function<qint64()>;

    Metrics();
    ~Metrics();
    Metrics(const Metrics &) = delete;
    Metrics &operator=(const Metrics &) = delete;

    static Metrics &instance();

    // For tests: where the timestamps come from (milliseconds since 1970).
    void setClock(Clock clock);
    qint64 nowMs() const;

    QSharedPointer<VideoChannelMetrics> videoChannel(const QString &dvr, const QString &stream, int channel);
    QSharedPointer<IoBoardMetrics> ioBoard(const QString &dvr, const QString &board);
    QSharedPointer<StreamerMetrics> streamer(const QString &port);
    // server: "video" or "events".
    QSharedPointer<HttpServerMetrics> httpServer(const QString &server, quint16 port);
    CentralMetrics &central();

    // Everything of the kind that is not in the list leaves the figures.
    void retainVideoChannels(const QList<QSharedPointer<VideoChannelMetrics>> &kept);
    void retainIoBoards(const QList<QSharedPointer<IoBoardMetrics>> &kept);
    void retainStreamers(const QList<QSharedPointer<StreamerMetrics>> &kept);
    void retainHttpServers(const QString &server, const QList<QSharedPointer<HttpServerMetrics>> &kept);

    // What there is, in a stable order (by labels; ports by number).
    QList<QSharedPointer<const VideoChannelMetrics>> videoChannels() const;
    QList<QSharedPointer<const IoBoardMetrics>> ioBoards() const;
    QList<QSharedPointer<const StreamerMetrics>> streamers() const;
    QList<QSharedPointer<const HttpServerMetrics>> httpServers() const;
    const CentralMetrics &central() const;

    // The text exposition format 0.0.4, the process figures and the version
    // read now.
    QByteArray exposition();
    static const char *contentType() { return "text/plain; version=0.0.4; charset=utf-8"; }

private:
    void updateProcessFigures();

    std::unique_ptr<prometheus::Registry> m_registry;
    std::unique_ptr<MetricFamilies> m_families;
    std::unique_ptr<CentralMetrics> m_central;
    // Keyed by a text that sorts as the pages list them.
    QMap<QString, QSharedPointer<VideoChannelMetrics>> m_videoChannels;
    QMap<QString, QSharedPointer<IoBoardMetrics>> m_ioBoards;
    QMap<QString, QSharedPointer<StreamerMetrics>> m_streamers;
    QMap<QString, QSharedPointer<HttpServerMetrics>> m_httpServers;
    QString m_version;
    prometheus::Gauge *m_buildInfo = nullptr;
};
