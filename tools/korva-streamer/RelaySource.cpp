/*
 * Defines korvarelaysrc, an appsrc subclass that answers the pt, mtu and stats properties the RTSP
 * server asks of a payloader. The pushing side calls noteSent on the main thread with the last
 * packet of each push. noteSent stores that packet's sequence number plus one and its timestamp in
 * atomic fields, and getProperty reads them for stats from the server's threads. Writes to pt and
 * mtu are accepted and ignored, so pt always reflects the caps and mtu always reads 1400.
 */
#include "RelaySource.h"

#include <gst/app/gstappsrc.h>

namespace {

struct KorvaRelaySrc
{
    GstAppSrc parent;
    // Of the last packet pushed (main thread), read by the server's client
    // threads for the RTP-Info of a PLAY reply.
    gint nextSeqnum;
    gint lastTimestamp;
    // Zero until the first noted packet; stats is null while it stays zero.
    gint havePacket;
};
struct KorvaRelaySrcClass
{
    GstAppSrcClass parent_class;
};

enum { PROP_0, PROP_PT, PROP_MTU, PROP_STATS };

// Generates korva_relay_src_get_type and expects the class_init and init functions below under
// these names.
G_DEFINE_TYPE(KorvaRelaySrc, korva_relay_src, GST_TYPE_APP_SRC)

void getProperty(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    switch (id) {
    case PROP_PT: {
        // 96 is kept when no caps are set, the caps are empty, or the first structure has no
        // payload field.
        gint pt = 96;
        if (GstCaps *caps = gst_app_src_get_caps(GST_APP_SRC(object))) {
            if (!gst_caps_is_empty(caps))
                gst_structure_get_int(gst_caps_get_structure(caps, 0), "payload", &pt);
            gst_caps_unref(caps);
        }
        g_value_set_uint(value, guint(pt));
        break;
    }
    case PROP_MTU:
        g_value_set_uint(value, 1400);
        break;
    case PROP_STATS: {
        auto *self = reinterpret_cast<KorvaRelaySrc *>(object);
        // Before any packet there is nothing to report, so stats is returned as null.
        if (!g_atomic_int_get(&self->havePacket)) {
            g_value_take_boxed(value, nullptr);
            break;
        }
        // No clock rate: the server then takes seqnum and timestamp as they are.
        g_value_take_boxed(value, gst_structure_new("application/x-rtp-payload-stats", "seqnum", G_TYPE_UINT,
                                                    guint(g_atomic_int_get(&self->nextSeqnum)) & 0xffffu, "timestamp",
                                                    G_TYPE_UINT, guint(g_atomic_int_get(&self->lastTimestamp)),
                                                    "clock-rate", G_TYPE_UINT, 0u, nullptr));
        break;
    }
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

// Writes to the three known ids are discarded without a warning; only unknown ids warn.
void setProperty(GObject *object, guint id, const GValue *, GParamSpec *pspec)
{
    // The packets are the camera's: their payload type and size stay as they are.
    if (id != PROP_PT && id != PROP_MTU && id != PROP_STATS)
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void korva_relay_src_class_init(KorvaRelaySrcClass *klass)
{
    GObjectClass *object = G_OBJECT_CLASS(klass);
    object->get_property = &getProperty;
    object->set_property = &setProperty;
    // Range 0 to 127 with 96 as the default, matching the fallback getProperty uses.
    g_object_class_install_property(object, PROP_PT,
                                    g_param_spec_uint("pt", "pt", "Payload type of the relayed packets", 0, 127, 96,
                                                      GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(object, PROP_MTU,
                                    g_param_spec_uint("mtu", "mtu", "Packets are relayed as they came", 28, G_MAXUINT,
                                                      1400, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(object, PROP_STATS,
                                    g_param_spec_boxed("stats", "stats", "Sequence number and timestamp of the stream",
                                                       GST_TYPE_STRUCTURE,
                                                       GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "KORVA relay source", "Source/Network/RTP",
                                          "Relays a camera's RTP packets", "KORVA");
}

// GObject zero-fills new instances, so havePacket starts at 0 with nothing set here.
void korva_relay_src_init(KorvaRelaySrc *)
{
}

} // namespace

void RelaySource::noteSent(GstElement *element, GstBuffer *packet)
{
    guint8 header[8];
    // A packet shorter than 8 bytes leaves the stats as they were.
    if (gst_buffer_extract(packet, 0, header, sizeof header) != sizeof header)
        return;
    // Assumes element is a korvarelaysrc; any other element would be written past its own fields.
    auto *self = reinterpret_cast<KorvaRelaySrc *>(element);
    const guint seqnum = (guint(header[2]) << 8) | header[3];
    const guint timestamp = (guint(header[4]) << 24) | (guint(header[5]) << 16) | (guint(header[6]) << 8) | header[7];
    // Stored as the next number and wrapped to 16 bits: a header seqnum of 65535 gives 0.
    g_atomic_int_set(&self->nextSeqnum, gint((seqnum + 1) & 0xffffu));
    g_atomic_int_set(&self->lastTimestamp, gint(timestamp));
    // Set after the seqnum and timestamp, so a reader that sees 1 never finds them unset.
    g_atomic_int_set(&self->havePacket, 1);
}

void RelaySource::registerElement()
{
    // A function-local static is initialized once, even with concurrent callers, so registration
    // runs only on the first call.
    static const bool registered =
        gst_element_register(nullptr, "korvarelaysrc", GST_RANK_NONE, korva_relay_src_get_type()) != FALSE;
    (void)registered;
}
