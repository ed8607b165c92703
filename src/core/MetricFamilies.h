#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <QString>

#include <functional>
#include <string>

// The metric families of the service, all in one registry, and the clock the
// series take their timestamps from. Shared by Metrics and the series
// objects it hands out; nothing outside src/core sees the library's types.
struct MetricFamilies
{
    explicit MetricFamilies(prometheus::Registry &registry);

    prometheus::Registry &registry;
    std::function<qint64()> nowMs;

    prometheus::Family<prometheus::Gauge> &buildInfo;
    prometheus::Family<prometheus::Gauge> &residentMemory;
    prometheus::Family<prometheus::Gauge> &openFds;
    prometheus::Family<prometheus::Gauge> &maxFds;
    prometheus::Family<prometheus::Counter> &cpuSeconds;
    prometheus::Family<prometheus::Gauge> &startTime;

    prometheus::Family<prometheus::Counter> &centralPings;
    prometheus::Family<prometheus::Gauge> &centralLastPing;
    prometheus::Family<prometheus::Counter> &configPushes;
    prometheus::Family<prometheus::Gauge> &configLastPush;

    prometheus::Family<prometheus::Gauge> &videoViewers;
    prometheus::Family<prometheus::Counter> &videoFramesSent;
    prometheus::Family<prometheus::Counter> &videoFramesSkipped;
    prometheus::Family<prometheus::Counter> &videoFetches;
    prometheus::Family<prometheus::Gauge> &videoLastFrame;

    prometheus::Family<prometheus::Counter> &ioPolls;
    prometheus::Family<prometheus::Gauge> &ioInput;
    prometheus::Family<prometheus::Gauge> &ioOutput;
    prometheus::Family<prometheus::Gauge> &ioPendingChanges;

    prometheus::Family<prometheus::Gauge> &streamerUp;
    prometheus::Family<prometheus::Counter> &streamerLaunches;

    prometheus::Family<prometheus::Gauge> &httpConnections;
    prometheus::Family<prometheus::Counter> &httpRequests;
    prometheus::Family<prometheus::Counter> &httpBadRequests;
    prometheus::Family<prometheus::Gauge> &httpListening;

    static std::string utf8(const QString &text) { return text.toStdString(); }
    // Seconds since 1970 as the timestamp gauges carry them.
    static double seconds(qint64 ms) { return double(ms) / 1000.0; }
};
