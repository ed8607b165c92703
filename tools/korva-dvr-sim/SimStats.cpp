/*
 * Counts requests in a running total and per exact target, with the per-target table capped, and
 * writes both out as a flat compact JSON object.
 */
#include "SimStats.h"

#include <QJsonDocument>
#include <QJsonObject>

void SimStats::count(const QByteArray &target)
{
    ++m_total;
    // A target already in the table keeps counting after the cap; only a new one past kMaxTargets
    // is counted in the total alone.
    auto it = m_perTarget.find(target);
    if (it != m_perTarget.end())
        ++it.value();
    else if (m_perTarget.size() < kMaxTargets)
        m_perTarget.insert(target, 1);
}

void SimStats::reset()
{
    m_perTarget.clear();
    m_total = 0;
}

QByteArray SimStats::toJson() const
{
    // Targets always begin with '/', so none can clash with "total".
    QJsonObject obj;
    // JSON numbers are doubles.
    obj.insert(QStringLiteral("total"), double(m_total));
    for (auto it = m_perTarget.cbegin(); it != m_perTarget.cend(); ++it)
        obj.insert(QString::fromLatin1(it.key()), double(it.value()));
    return QJsonDocument(obj).toJson(QJsonDocument::Compact);
}
