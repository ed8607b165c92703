#include "StreamerMetrics.h"

#include "MetricFamilies.h"

StreamerMetrics::StreamerMetrics(MetricFamilies *families, const QString &port)
    : m_families(families)
    , m_port(port)
{
    const prometheus::Labels labels{{"port", MetricFamilies::utf8(port)}};
    m_upGauge = &families->streamerUp.Add(labels);
    m_launchCounter = &families->streamerLaunches.Add(labels);
}

StreamerMetrics::~StreamerMetrics() = default;

void StreamerMetrics::launched()
{
    ++m_launches;
    if (m_families)
        m_launchCounter->Increment();
}

void StreamerMetrics::pinged()
{
    m_up = true;
    if (!m_families)
        return;
    m_lastPingMs = m_families->nowMs();
    m_upGauge->Set(1);
}

void StreamerMetrics::down()
{
    m_up = false;
    if (m_families)
        m_upGauge->Set(0);
}

void StreamerMetrics::detach()
{
    if (!m_families)
        return;
    m_families->streamerUp.Remove(m_upGauge);
    m_families->streamerLaunches.Remove(m_launchCounter);
    m_families = nullptr;
}
