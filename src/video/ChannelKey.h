#pragma once

#include <QHash>
#include <QtGlobal>

// One polled channel: a DVR, one of its streams and a channel number as
// configured.
struct ChannelKey
{
    int dvr = 0;
    int stream = 0;
    int channel = 0;
};

inline bool operator==(const ChannelKey &a, const ChannelKey &b)
{
    return a.dvr == b.dvr && a.stream == b.stream && a.channel == b.channel;
}

inline bool operator!=(const ChannelKey &a, const ChannelKey &b)
{
    return !(a == b);
}

inline uint qHash(const ChannelKey &key, uint seed = 0)
{
    return qHash(qMakePair(qMakePair(key.dvr, key.stream), key.channel), seed);
}
