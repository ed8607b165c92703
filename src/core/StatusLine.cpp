#include "StatusLine.h"

#include "CentralMetrics.h"
#include "Metrics.h"
#include "StreamerMetrics.h"
#include "VideoChannelMetrics.h"

QString StatusLine::build(const Metrics &metrics, qint64 nowMs)
{
    int live = 0, viewers = 0;
    const auto channels = metrics.videoChannels();
    for (const auto &channel : channels) {
        if (channel->fetchesOk() > 0 && !channel->failing())
            ++live;
        viewers += channel->viewers();
    }
    int up = 0;
    const auto streamers = metrics.streamers();
    for (const auto &streamer : streamers) {
        if (streamer->isUp())
            ++up;
    }
    return QStringLiteral("%1/%2 channels live, %3 viewers, %4/%5 streamers, Central %6")
        .arg(live)
        .arg(channels.size())
        .arg(viewers)
        .arg(up)
        .arg(streamers.size())
        .arg(age(metrics.central().lastPingMs(), nowMs));
}

QString StatusLine::age(qint64 thenMs, qint64 nowMs)
{
    if (thenMs <= 0)
        return QStringLiteral("never");
    const qint64 seconds = qMax<qint64>(0, (nowMs - thenMs) / 1000);
    if (seconds < 120)
        return QStringLiteral("%1 s ago").arg(seconds);
    if (seconds < 120 * 60)
        return QStringLiteral("%1 min ago").arg(seconds / 60);
    if (seconds < 48 * 3600)
        return QStringLiteral("%1 h ago").arg(seconds / 3600);
    return QStringLiteral("%1 d ago").arg(seconds / 86400);
}
