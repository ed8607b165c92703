/*
 * Publishes one IO board's poll results into the shared families and keeps a plain copy of each
 * figure beside them. The constructor adds the two poll counters and the pending gauge;
 * pollSucceeded() adds, sets and drops per-input and per-output gauges through publish(). After
 * detach(), m_families is null, so later calls only update the copy.
 */
#include "IoBoardMetrics.h"

#include "MetricFamilies.h"
#include "ReasonText.h"

using prometheus::Labels;

namespace {

Labels boardLabels(const QString &dvr, const QString &board)
{
    return {{"dvr", MetricFamilies::utf8(dvr)}, {"board", MetricFamilies::utf8(board)}};
}

} // namespace

IoBoardMetrics::IoBoardMetrics(MetricFamilies *families, const QString &dvr, const QString &board)
    : m_families(families)
    , m_dvr(dvr)
    , m_board(board)
{
    // The two counters share the dvr and board labels and differ only in result, ok or error.
    Labels ok = boardLabels(dvr, board), error = ok;
    ok.emplace("result", "ok");
    error.emplace("result", "error");
    m_okCounter = &families->ioPolls.Add(ok);
    m_errorCounter = &families->ioPolls.Add(error);
    m_pendingGauge = &families->ioPendingChanges.Add(boardLabels(dvr, board));
}

IoBoardMetrics::~IoBoardMetrics() = default;

void IoBoardMetrics::pollSucceeded(const QMap<int, int> &inputs, const QMap<int, int> &outputs)
{
    ++m_pollsOk;
    m_failing = false;
    m_inputs = inputs;
    m_outputs = outputs;
    // The local figures above change even on a detached board; only the publishing stops.
    if (!m_families)
        return;
    m_lastPollMs = m_families->nowMs();
    m_okCounter->Increment();
    publish(inputs, m_inputSeries, true);
    publish(outputs, m_outputSeries, false);
}

void IoBoardMetrics::publish(const QMap<int, int> &values, Series &series, bool input)
{
    prometheus::Family<prometheus::Gauge> &family = input ? m_families->ioInput : m_families->ioOutput;
    // First drops the gauges of numbers the page no longer shows: with series {1,2,3} and values
    // {1,3}, the gauge of 2 leaves both the family and the hash.
    for (auto it = series.begin(); it != series.end();) {
        if (values.contains(it.key())) {
            ++it;
        } else {
            family.Remove(it.value());
            it = series.erase(it);
        }
    }
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        // operator[] inserts a null entry for a new number, so its gauge is added once, labelled
        // input or output with the number in decimal, and only set on later polls.
        prometheus::Gauge *&gauge = series[it.key()];
        if (!gauge) {
            Labels labels = boardLabels(m_dvr, m_board);
            labels.emplace(input ? "input" : "output", std::to_string(it.key()));
            gauge = &family.Add(labels);
        }
        gauge->Set(it.value());
    }
}

void IoBoardMetrics::pollFailed(const QString &reason)
{
    ++m_pollsFailed;
    m_failing = true;
    // The inputs and outputs last read stay as they were; only the failure is recorded.
    m_lastError = ReasonText::clean(reason);
    if (!m_families)
        return;
    m_lastPollMs = m_families->nowMs();
    m_errorCounter->Increment();
}

void IoBoardMetrics::setPendingChanges(int count)
{
    m_pending = count;
    if (m_families)
        m_pendingGauge->Set(count);
}

void IoBoardMetrics::detach()
{
    if (!m_families)
        return;
    m_families->ioPolls.Remove(m_okCounter);
    m_families->ioPolls.Remove(m_errorCounter);
    m_families->ioPendingChanges.Remove(m_pendingGauge);
    for (prometheus::Gauge *gauge : qAsConst(m_inputSeries))
        m_families->ioInput.Remove(gauge);
    for (prometheus::Gauge *gauge : qAsConst(m_outputSeries))
        m_families->ioOutput.Remove(gauge);
    m_inputSeries.clear();
    m_outputSeries.clear();
    m_families = nullptr;
}
