#pragma once

#include <QByteArray>
#include <QList>

// The RTSP paths (query included) at which real cameras of the six RTSP
// types serve a channel, as the service builds them; each maps to the
// channel it shows and the profile written on the picture.
struct SimRtspPath
{
    QByteArray path;     // e.g. /cam/realmonitor?channel=3&subtype=0
    int channel = 0;
    QByteArray profile;  // e.g. "Balanced", "main", "subtype 0"
};

namespace SimRtspPaths {

// Channels beyond this have no RTSP paths (a wall of 64 is plenty for tests).
constexpr int kMaxChannels = 64;

QList<SimRtspPath> all(int channels);

} // namespace SimRtspPaths
