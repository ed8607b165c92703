#pragma once

#include <QByteArray>
#include <QHash>

// Requests received per target (path and query exactly as received), for
// tests and benchmarks that check what a client asked for.
class SimStats
{
public:
    // Targets are kept up to this many distinct ones; later new targets only
    // count in the total, so a hostile client cannot grow the table.
    static constexpr int kMaxTargets = 4096;

    void count(const QByteArray &target);
    void reset();
    qint64 total() const { return m_total; }
    qint64 countOf(const QByteArray &target) const { return m_perTarget.value(target); }

    // {"total": n, "<target>": n, ...}
    QByteArray toJson() const;

private:
    QHash<QByteArray, qint64> m_perTarget;
    qint64 m_total = 0;
};
