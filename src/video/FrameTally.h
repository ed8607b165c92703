#pragma once

#include <QHash>
#include <QtGlobal>

class QtHttpClientWrapper;
class VideoChannelMetrics;

// Turns the running totals of each viewer's connection (pictures written,
// pictures replaced before a slow viewer took them) into increments of its
// channel's counters. A picture that waits is written later, outside any
// call of ours: what it adds is picked up at the viewer's next picture or
// when the viewer leaves.
class FrameTally
{
public:
    void report(const QtHttpClientWrapper *client, VideoChannelMetrics &channel);
    // The viewer is gone: its last counts, and it is forgotten.
    void finish(const QtHttpClientWrapper *client, VideoChannelMetrics &channel);

private:
    struct Counts
    {
        quint64 sent = 0;
        quint64 skipped = 0;
    };
    QHash<const QtHttpClientWrapper *, Counts> m_reported;
};
