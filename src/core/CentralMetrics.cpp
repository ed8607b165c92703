/*
 * Counts Central pings and config pushes and remembers when each last happened. Every event bumps
 * the local count, stamps nowMs, increments the unlabelled Prometheus counter and sets the gauge
 * to the same moment in seconds.
 */
#include "CentralMetrics.h"

#include "MetricFamilies.h"

CentralMetrics::CentralMetrics(MetricFamilies *families)
    : m_families(families)
    , m_pingCounter(&families->centralPings.Add({}))
    , m_lastPingGauge(&families->centralLastPing.Add({}))
    , m_pushCounter(&families->configPushes.Add({}))
    , m_lastPushGauge(&families->configLastPush.Add({}))
{
}

void CentralMetrics::pinged()
{
    ++m_pings;
    m_lastPingMs = m_families->nowMs();
    m_pingCounter->Increment();
    // The gauge and lastPingMs come from one stamp, so they always agree.
    m_lastPingGauge->Set(MetricFamilies::seconds(m_lastPingMs));
}

void CentralMetrics::configPushed()
{
    ++m_pushes;
    m_lastPushMs = m_families->nowMs();
    m_pushCounter->Increment();
    m_lastPushGauge->Set(MetricFamilies::seconds(m_lastPushMs));
}
