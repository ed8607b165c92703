#pragma once

#include <gst/gst.h>

// The element a mount's media starts with (named pay0): an appsrc that takes
// the camera's RTP packets as they are, and answers the RTSP server's
// questions a payloader would (its payload type, from the caps; the
// sequence number and timestamp a new client starts from).
namespace RelaySource {

// Registers "korvarelaysrc" once per process.
void registerElement();
// Notes the packet about to be pushed into the element (for RTP-Info).
void noteSent(GstElement *element, GstBuffer *packet);

} // namespace RelaySource
