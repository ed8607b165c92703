#include "MountOutput.h"

#include "RelaySource.h"

#include <gst/app/gstappsrc.h>

namespace {

constexpr guint64 kMaxQueuedBytes = 4 * 1024 * 1024;
constexpr guint kMaxPacketsPerPush = 256;

} // namespace

MountOutput::MountOutput(GstRTSPMedia *media, GstElement *appsrc, std::function<void(GstRTSPMedia *)> endClients)
    : m_media(media), m_appsrc(GST_ELEMENT(gst_object_ref(appsrc))), m_endClients(std::move(endClients))
{
}

MountOutput::~MountOutput()
{
    if (m_pending)
        gst_buffer_list_unref(m_pending);
    gst_object_unref(m_appsrc);
}

void MountOutput::configure(GstElement *appsrc)
{
    g_object_set(appsrc, "is-live", TRUE, "do-timestamp", TRUE, "block", FALSE, "max-bytes", kMaxQueuedBytes,
                 nullptr);
    gst_util_set_object_arg(G_OBJECT(appsrc), "format", "time");
    gst_util_set_object_arg(G_OBJECT(appsrc), "leaky-type", "downstream");
}

void MountOutput::sourceCaps(GstCaps *caps)
{
    gst_app_src_set_caps(GST_APP_SRC(m_appsrc), caps);
}

void MountOutput::sourcePacket(GstBuffer *packet)
{
    if (m_failed)
        return;
    guint8 header[8];
    if (gst_buffer_extract(packet, 0, header, sizeof header) != sizeof header)
        return;  // not RTP
    const guint32 timestamp = (guint32(header[4]) << 24) | (guint32(header[5]) << 16) | (guint32(header[6]) << 8) | header[7];
    const bool marker = header[1] & 0x80;
    if (m_pending && (timestamp != m_pendingTimestamp || gst_buffer_list_length(m_pending) >= kMaxPacketsPerPush))
        flush();
    // The packet's bytes are shared, not copied; the media stamps its own
    // time on it.
    GstBuffer *copy = gst_buffer_copy(packet);
    GST_BUFFER_PTS(copy) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
    if (!m_pending)
        m_pending = gst_buffer_list_new();
    m_pendingTimestamp = timestamp;
    gst_buffer_list_add(m_pending, copy);
    // A picture's packets go to the clients together (one write per client
    // and picture, not per packet); the marker ends the picture.
    if (marker)
        flush();
}

void MountOutput::flush()
{
    if (!m_pending)
        return;
    GstBufferList *list = m_pending;
    m_pending = nullptr;
    const guint n = gst_buffer_list_length(list);
    if (n > 0)
        RelaySource::noteSent(m_appsrc, gst_buffer_list_get(list, n - 1));
    gst_app_src_push_buffer_list(GST_APP_SRC(m_appsrc), list);
}

void MountOutput::sourceFailed()
{
    if (m_failed)
        return;
    m_failed = true;
    flush();
    gst_app_src_end_of_stream(GST_APP_SRC(m_appsrc));
    if (!m_prepared) {
        // A client is waiting for the media to be ready: fail it, so the
        // client gets an error instead of waiting.
        GError *error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ, "source unavailable");
        gst_element_post_message(m_appsrc, gst_message_new_error(GST_OBJECT(m_appsrc), error, nullptr));
        g_error_free(error);
    }
    m_endClients(m_media);
}
