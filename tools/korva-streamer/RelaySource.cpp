#include "RelaySource.h"

#include <gst/app/gstappsrc.h>

namespace {

struct KorvaRelaySrc
{
    GstAppSrc parent;
};
struct KorvaRelaySrcClass
{
    GstAppSrcClass parent_class;
};

enum { PROP_0, PROP_PT, PROP_MTU };

G_DEFINE_TYPE(KorvaRelaySrc, korva_relay_src, GST_TYPE_APP_SRC)

void getProperty(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    switch (id) {
    case PROP_PT: {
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
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void setProperty(GObject *object, guint id, const GValue *, GParamSpec *pspec)
{
    // The packets are the camera's: their payload type and size stay as they are.
    if (id != PROP_PT && id != PROP_MTU)
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void korva_relay_src_class_init(KorvaRelaySrcClass *klass)
{
    GObjectClass *object = G_OBJECT_CLASS(klass);
    object->get_property = &getProperty;
    object->set_property = &setProperty;
    g_object_class_install_property(object, PROP_PT,
                                    g_param_spec_uint("pt", "pt", "Payload type of the relayed packets", 0, 127, 96,
                                                      GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(object, PROP_MTU,
                                    g_param_spec_uint("mtu", "mtu", "Packets are relayed as they came", 28, G_MAXUINT,
                                                      1400, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "KORVA relay source", "Source/Network/RTP",
                                          "Relays a camera's RTP packets", "KORVA");
}

void korva_relay_src_init(KorvaRelaySrc *)
{
}

} // namespace

void RelaySource::registerElement()
{
    static const bool registered =
        gst_element_register(nullptr, "korvarelaysrc", GST_RANK_NONE, korva_relay_src_get_type()) != FALSE;
    (void)registered;
}
