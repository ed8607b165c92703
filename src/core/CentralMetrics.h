#pragma once

#include <QtGlobal>

struct MetricFamilies;
namespace prometheus {
class Counter;
class Gauge;
}

// The figures of the link to Central, reported by the command dispatcher.
// One for the process; it lives as long as Metrics.
class CentralMetrics
{
public:
    explicit CentralMetrics(MetricFamilies *families);
    CentralMetrics(const CentralMetrics &) = delete;
    CentralMetrics &operator=(const CentralMetrics &) = delete;

    void pinged();
    void configPushed();

    quint64 pings() const { return m_pings; }
    quint64 pushes() const { return m_pushes; }
    // Milliseconds since 1970; 0 for none yet.
    qint64 lastPingMs() const { return m_lastPingMs; }
    qint64 lastPushMs() const { return m_lastPushMs; }

private:
    MetricFamilies *m_families;
    prometheus::Counter *m_pingCounter;
    prometheus::Gauge *m_lastPingGauge;
    prometheus::Counter *m_pushCounter;
    prometheus::Gauge *m_lastPushGauge;
    quint64 m_pings = 0;
    quint64 m_pushes = 0;
    qint64 m_lastPingMs = 0;
    qint64 m_lastPushMs = 0;
};
