#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

// One parsed request head. Header names are stored lower-cased.
struct SimRequest
{
    QByteArray method;
    QByteArray target; // as received: path plus query
    QByteArray path;   // target up to '?'
    QByteArray query;  // after '?', without it; empty if none
    int minorVersion = 1; // HTTP/1.x
    QList<QPair<QByteArray, QByteArray>> headers;
    bool keepAlive = true;

    // First header of that (lower-case) name, or a null array.
    QByteArray header(const QByteArray &lowerName) const
    {
        for (const auto &h : headers)
            if (h.first == lowerName)
                return h.second;
        return QByteArray();
    }
};
