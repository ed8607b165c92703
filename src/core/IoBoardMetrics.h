#pragma once

#include <QHash>
#include <QMap>
#include <QString>
#include <QtGlobal>

struct MetricFamilies;
namespace prometheus {
class Counter;
class Gauge;
}

// The figures of one IO board (labels dvr, board), reported by the events
// server after each read of the alarm page and each queued change. Handed
// out by Metrics; a detached board changes nothing that is published.
class IoBoardMetrics
{
public:
    IoBoardMetrics(MetricFamilies *families, const QString &dvr, const QString &board);
    ~IoBoardMetrics();
    IoBoardMetrics(const IoBoardMetrics &) = delete;
    IoBoardMetrics &operator=(const IoBoardMetrics &) = delete;

    // The values as last read; an input or output the page no longer shows
    // leaves the published figures.
    void pollSucceeded(const QMap<int, int> &inputs, const QMap<int, int> &outputs);
    void pollFailed(const QString &reason);
    void setPendingChanges(int count);

    const QString &dvr() const { return m_dvr; }
    const QString &board() const { return m_board; }
    quint64 pollsOk() const { return m_pollsOk; }
    quint64 pollsFailed() const { return m_pollsFailed; }
    // Milliseconds since 1970 of the last poll, whatever its result; 0 for none.
    qint64 lastPollMs() const { return m_lastPollMs; }
    bool failing() const { return m_failing; }
    const QString &lastError() const { return m_lastError; }
    const QMap<int, int> &inputs() const { return m_inputs; }
    const QMap<int, int> &outputs() const { return m_outputs; }
    int pendingChanges() const { return m_pending; }

    void detach();

private:
    using Series = QHash<int, prometheus::Gauge *>;
    void publish(const QMap<int, int> &values, Series &series, bool input);

    MetricFamilies *m_families;
    QString m_dvr;
    QString m_board;
    prometheus::Counter *m_okCounter = nullptr;
    prometheus::Counter *m_errorCounter = nullptr;
    prometheus::Gauge *m_pendingGauge = nullptr;
    Series m_inputSeries;
    Series m_outputSeries;
    quint64 m_pollsOk = 0;
    quint64 m_pollsFailed = 0;
    qint64 m_lastPollMs = 0;
    bool m_failing = false;
    QString m_lastError;
    QMap<int, int> m_inputs;
    QMap<int, int> m_outputs;
    int m_pending = 0;
};
