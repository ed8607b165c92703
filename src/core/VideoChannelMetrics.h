#pragma once

#include <QString>
#include <QtGlobal>

struct MetricFamilies;
namespace prometheus {
class Counter;
class Gauge;
}

// The figures of one video channel (labels dvr, stream, channel), reported
// by the video server as things happen and read by /metrics and /status.
// Handed out by Metrics; a channel that leaves the configuration is detached
// and its calls then change nothing that is published.
class VideoChannelMetrics
{
public:
    VideoChannelMetrics(MetricFamilies *families, const QString &dvr, const QString &stream, int channel);
    ~VideoChannelMetrics();
    VideoChannelMetrics(const VideoChannelMetrics &) = delete;
    VideoChannelMetrics &operator=(const VideoChannelMetrics &) = delete;

    void setViewers(int count);
    void addFrames(quint64 sent, quint64 skipped);
    void fetchSucceeded();
    // The reason is kept for the status page, without any credentials a URL
    // in it may carry.
    void fetchFailed(const QString &reason);

    const QString &dvr() const { return m_dvr; }
    const QString &stream() const { return m_stream; }
    int channel() const { return m_channel; }
    int viewers() const { return m_viewers; }
    quint64 framesSent() const { return m_framesSent; }
    quint64 framesSkipped() const { return m_framesSkipped; }
    quint64 fetchesOk() const { return m_fetchesOk; }
    quint64 fetchesFailed() const { return m_fetchesFailed; }
    // Milliseconds since 1970 of the last picture from the DVR; 0 for none.
    qint64 lastFrameMs() const { return m_lastFrameMs; }
    // Whether the latest fetch failed, and why.
    bool failing() const { return m_failing; }
    const QString &lastError() const { return m_lastError; }

    // Takes the series out of the registry (Metrics does, for a channel that
    // is gone).
    void detach();

private:
    MetricFamilies *m_families;
    QString m_dvr;
    QString m_stream;
    int m_channel;
    prometheus::Gauge *m_viewersGauge = nullptr;
    prometheus::Counter *m_sentCounter = nullptr;
    prometheus::Counter *m_skippedCounter = nullptr;
    prometheus::Counter *m_okCounter = nullptr;
    prometheus::Counter *m_errorCounter = nullptr;
    prometheus::Gauge *m_lastFrameGauge = nullptr;
    int m_viewers = 0;
    quint64 m_framesSent = 0;
    quint64 m_framesSkipped = 0;
    quint64 m_fetchesOk = 0;
    quint64 m_fetchesFailed = 0;
    qint64 m_lastFrameMs = 0;
    bool m_failing = false;
    QString m_lastError;
};
