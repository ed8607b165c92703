#pragma once

#include <QString>
#include <QtGlobal>

struct MetricFamilies;
namespace prometheus {
class Counter;
class Gauge;
}

// The figures of one RTSP streamer (label port), reported by the process
// manager: up while its pings are current, and the launches asked of the
// watchdog. Handed out by Metrics.
class StreamerMetrics
{
public:
    StreamerMetrics(MetricFamilies *families, const QString &port);
    ~StreamerMetrics();
    StreamerMetrics(const StreamerMetrics &) = delete;
    StreamerMetrics &operator=(const StreamerMetrics &) = delete;

    void launched();
    void pinged();
    // Silent too long, told to quit, or its list rebuilt.
    void down();

    const QString &port() const { return m_port; }
    bool isUp() const { return m_up; }
    quint64 launches() const { return m_launches; }
    // Milliseconds since 1970 of the last ping; 0 for none.
    qint64 lastPingMs() const { return m_lastPingMs; }

    void detach();

private:
    MetricFamilies *m_families;
    QString m_port;
    prometheus::Gauge *m_upGauge = nullptr;
    prometheus::Counter *m_launchCounter = nullptr;
    bool m_up = false;
    quint64 m_launches = 0;
    qint64 m_lastPingMs = 0;
};
