/*
 * Builds the DVR update URL by overlaying the change onto the outputs last read, then listing
 * inputs and outputs in ascending key order, the order QMap iterates.
 */
#include "UpdateUrl.h"

QString UpdateUrl::build(const QString &ip, int port, const QMap<int, int> &inputs, const QMap<int, int> &outputs,
                         const QMap<int, int> &change, int rdm)
{
    QMap<int, int> merged = outputs;
    for (auto it = change.cbegin(); it != change.cend(); ++it)
        merged.insert(it.key(), it.value());
    QString url = QStringLiteral("http://%1:%2/alarm.htm?").arg(ip, QString::number(port));
    for (auto it = inputs.cbegin(); it != inputs.cend(); ++it)
        url += QStringLiteral("gpi%1=%2&").arg(it.key()).arg(it.value());
    for (auto it = merged.cbegin(); it != merged.cend(); ++it)
        url += QStringLiteral("gpo%1=%2&").arg(it.key()).arg(it.value());
    url += QStringLiteral("rdm=%1").arg(rdm);
    return url;
}
