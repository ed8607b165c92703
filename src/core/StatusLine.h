#pragma once

#include <QString>
#include <QtGlobal>

class Metrics;

// The service's state in one line for the service manager ("systemctl
// status"): "12/12 channels live, 3 viewers, 2/2 streamers, Central 3 s ago".
// A channel is live when its latest snapshot fetch succeeded; channels are
// fetched only while someone watches them.
class StatusLine
{
public:
    static QString build(const Metrics &metrics, qint64 nowMs);

    // "3 s ago", "4 min ago", "2 h ago", "5 d ago"; "never" for 0.
    static QString age(qint64 thenMs, qint64 nowMs);
};
