#pragma once

#include <QString>

// Failure texts (from the network library, a DVR, a peer) shown on the
// status page: one line, bounded, and with the user and password of any URL
// in them taken out.
class ReasonText
{
public:
    static constexpr int MaxLength = 200;
    static QString clean(const QString &text);
};
