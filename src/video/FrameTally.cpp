#include "FrameTally.h"

#include <QTcpSocket>  // before the wrapper's header, which needs it whole

#include "QtHttpClientWrapper.h"
#include "VideoChannelMetrics.h"

void FrameTally::report(const QtHttpClientWrapper *client, VideoChannelMetrics &channel)
{
    Counts &reported = m_reported[client];
    const quint64 sent = client->framesSent();
    const quint64 skipped = client->framesSkipped();
    // A connection's totals only grow; a new one starts from nothing.
    channel.addFrames(sent >= reported.sent ? sent - reported.sent : sent,
                      skipped >= reported.skipped ? skipped - reported.skipped : skipped);
    reported.sent = sent;
    reported.skipped = skipped;
}

void FrameTally::finish(const QtHttpClientWrapper *client, VideoChannelMetrics &channel)
{
    report(client, channel);
    m_reported.remove(client);
}
