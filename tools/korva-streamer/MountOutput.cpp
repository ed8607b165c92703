#include "MountOutput.h"

#include "RelaySource.h"

#include <gst/app/gstappsrc.h>

namespace {

constexpr guint64 kMaxQueuedBytes = 4 * 1024 * 1024;

} // namespace

MountOutput::MountOutput(GstRTSPMedia *media, GstElement *appsrc, std::function<void(GstRTSPMedia *)> endClients)
    : m_media(media), m_appsrc(GST_ELEMENT(gst_object_ref(appsrc))), m_endClients(std::move(endClients))
{
}

MountOutput::~MountOutput()
{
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
    // The packet's bytes are shared, not copied; the media stamps its own
    // time on it.
    RelaySource::noteSent(m_appsrc, packet);
    GstBuffer *copy = gst_buffer_copy(packet);
    GST_BUFFER_PTS(copy) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
    gst_app_src_push_buffer(GST_APP_SRC(m_appsrc), copy);
}

void MountOutput::sourceFailed()
{
    if (m_failed)
        return;
    m_failed = true;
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
