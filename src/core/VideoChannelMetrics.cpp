/*
 * Keeps one video channel's figures in plain fields and, while attached, mirrors each change into
 * Prometheus series created in the constructor under the labels dvr, stream and channel. Each
 * update method changes the local fields first, and touches the series only when m_families is
 * non-null. detach removes the series from their families and clears m_families; later updates
 * then change only the local figures the accessors return.
 */
#include "VideoChannelMetrics.h"

#include "MetricFamilies.h"
#include "ReasonText.h"

using prometheus::Labels;

VideoChannelMetrics::VideoChannelMetrics(MetricFamilies *families, const QString &dvr, const QString &stream,
                                         int channel)
    : m_families(families)
    , m_dvr(dvr)
    , m_stream(stream)
    , m_channel(channel)
{
    const Labels labels{{"dvr", MetricFamilies::utf8(dvr)},
                        {"stream", MetricFamilies::utf8(stream)},
                        {"channel", std::to_string(channel)}};
    // The fetch counter gets two series, the channel's labels plus result "ok" or "error", both
    // added up front so each is published before any fetch.
    Labels ok = labels, error = labels;
    ok.emplace("result", "ok");
    error.emplace("result", "error");
    // Add returns a series the family owns; the pointers stay in use until detach removes them.
    m_viewersGauge = &families->videoViewers.Add(labels);
    m_sentCounter = &families->videoFramesSent.Add(labels);
    m_skippedCounter = &families->videoFramesSkipped.Add(labels);
    m_okCounter = &families->videoFetches.Add(ok);
    m_errorCounter = &families->videoFetches.Add(error);
    m_lastFrameGauge = &families->videoLastFrame.Add(labels);
}

VideoChannelMetrics::~VideoChannelMetrics() = default;

void VideoChannelMetrics::setViewers(int count)
{
    m_viewers = count;
    if (m_families)
        m_viewersGauge->Set(count);
}

void VideoChannelMetrics::addFrames(quint64 sent, quint64 skipped)
{
    m_framesSent += sent;
    m_framesSkipped += skipped;
    if (!m_families)
        return;
    if (sent)
        m_sentCounter->Increment(double(sent));
    if (skipped)
        m_skippedCounter->Increment(double(skipped));
}

void VideoChannelMetrics::fetchSucceeded()
{
    ++m_fetchesOk;
    m_failing = false;
    if (!m_families)
        return;
    // The time is stamped only while attached, so lastFrameMs stops advancing once detached.
    m_lastFrameMs = m_families->nowMs();
    m_okCounter->Increment();
    m_lastFrameGauge->Set(MetricFamilies::seconds(m_lastFrameMs));
}

void VideoChannelMetrics::fetchFailed(const QString &reason)
{
    ++m_fetchesFailed;
    m_failing = true;
    // Set on every failure and cleared by fetchSucceeded, so failing and lastError reflect the
    // latest fetch only.
    m_lastError = ReasonText::clean(reason);
    if (m_families)
        m_errorCounter->Increment();
}

void VideoChannelMetrics::detach()
{
    if (!m_families)
        return;
    m_families->videoViewers.Remove(m_viewersGauge);
    m_families->videoFramesSent.Remove(m_sentCounter);
    m_families->videoFramesSkipped.Remove(m_skippedCounter);
    m_families->videoFetches.Remove(m_okCounter);
    m_families->videoFetches.Remove(m_errorCounter);
    m_families->videoLastFrame.Remove(m_lastFrameGauge);
    // A second detach returns early, and later updates no longer reach the removed series.
    m_families = nullptr;
}
