#pragma once

#include "DVRInfo.h"
#include "StreamInfo.h"

#include <QString>

// Where a DVR or camera serves the JPEG snapshot of one channel.
class SnapshotUrl
{
public:
    // Stream types polled as snapshots (see StreamInfo::isMjpeg).
    static bool isMjpeg(int type) { return StreamInfo::isMjpegType(type); }

    // "Quality", "Balanced", "Bandwidth", "Mobile" for 0 to 3; empty else.
    static QString profileName(int profile);

    // The snapshot URL of a channel, or an empty text for a stream that is
    // not polled as snapshots.
    static QString build(const DVRInfo &dvr, const StreamInfo &stream, int channel);
};
