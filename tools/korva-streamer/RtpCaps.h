#pragma once

#include <gst/gst.h>

// The caps a client's SDP is made from, taken from the camera's: media,
// payload type, clock rate, encoding and its format parameters (parameter
// sets, profile, packetization mode). What describes the camera's own
// session (SSRC, sequence and clock bases, play range, speed) or carries
// attributes of its SDP (a-*, x-*) is left out.
namespace RtpCaps {

GstCaps *forClients(const GstCaps *camera);

} // namespace RtpCaps
