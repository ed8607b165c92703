#pragma once

#include "SourceOutput.h"

#include <functional>

#include <gst/rtsp-server/rtsp-media.h>

// Feeds one mount's media (shared by all of that mount's clients) from its
// source session: the media's pipeline is only a relay source (an appsrc) named pay0 that
// takes the camera's RTP packets as they came. Lives on the main thread.
class MountOutput : public SourceOutput
{
public:
    // endClients: called when the source failed, to close the connections of
    // the clients that play this media (so they see the end, not a frozen
    // picture).
    MountOutput(GstRTSPMedia *media, GstElement *appsrc, std::function<void(GstRTSPMedia *)> endClients);
    ~MountOutput() override;

    GstRTSPMedia *media() const { return m_media; }
    void setPrepared() { m_prepared = true; }

    void sourceCaps(GstCaps *caps) override;
    void sourcePacket(GstBuffer *packet) override;
    void sourceFailed() override;

    // How the media's appsrc is set up: live, timestamped on arrival, and
    // bounded: a stalled media drops its oldest packets instead of growing.
    static void configure(GstElement *appsrc);

private:
    void flush();

    GstRTSPMedia *m_media;  // not owned: the key of this output while the media lives
    GstElement *m_appsrc;   // owned reference
    std::function<void(GstRTSPMedia *)> m_endClients;
    bool m_prepared = false;
    bool m_failed = false;
    GstBufferList *m_pending = nullptr;  // the packets of the picture under way
    guint32 m_pendingTimestamp = 0;
};
