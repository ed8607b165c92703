#pragma once

#include <gst/gst.h>

// Where a source session delivers the camera's RTP packets: a mount's media
// today, a browser's peer connection next. Called on the main thread.
class SourceOutput
{
public:
    virtual ~SourceOutput() = default;

    // The RTP caps of the stream (payload type, clock rate, encoding and
    // parameter sets), before the first packet and whenever they change.
    virtual void sourceCaps(GstCaps *caps) = 0;
    // One RTP packet as the camera sent it. Not taken: ref it to keep it.
    virtual void sourcePacket(GstBuffer *packet) = 0;
    // The source failed; the output has been detached and gets nothing more.
    virtual void sourceFailed() = 0;
};
