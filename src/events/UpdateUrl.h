#pragma once

#include <QMap>
#include <QString>

// The GET that sets a board's outputs on its DVR: the alarm page with every
// input and every output as query items, the requested change merged into
// the outputs read last, and a random number that defeats caches.
class UpdateUrl
{
public:
    // "http://ip:port/alarm.htm?gpi1=0&...&gpo1=1&...&rdm=1234"
    static QString build(const QString &ip, int port, const QMap<int, int> &inputs, const QMap<int, int> &outputs,
                         const QMap<int, int> &change, int rdm);
};
