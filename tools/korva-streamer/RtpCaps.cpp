/*
 * Builds the clients' caps from only the first structure of the camera's caps, copying each field
 * that keep accepts under the same name; any further structures are ignored.
 */
#include "RtpCaps.h"

#include <cstring>

namespace {

bool keep(const char *field)
{
    static const char *const dropped[] = {"ssrc",      "clock-base", "seqnum-base", "npt-start", "npt-stop",
                                          "play-speed", "play-scale", "onvif-mode",  "timestamp-offset",
                                          "seqnum-offset"};
    // The prefixes are checked before the exact names, so any field starting with a- or x- is
    // dropped.
    if (std::strncmp(field, "a-", 2) == 0 || std::strncmp(field, "x-", 2) == 0)
        return false;
    for (const char *name : dropped) {
        if (std::strcmp(field, name) == 0)
            return false;
    }
    return true;
}

} // namespace

GstCaps *RtpCaps::forClients(const GstCaps *camera)
{
    GstCaps *caps = gst_caps_new_empty();
    // Null, empty or ANY input gives empty caps rather than null, so the caller always gets caps
    // to unref.
    if (!camera || gst_caps_is_empty(camera) || gst_caps_is_any(camera))
        return caps;
    const GstStructure *from = gst_caps_get_structure(camera, 0);
    GstStructure *to = gst_structure_new_empty(gst_structure_get_name(from));
    const int n = gst_structure_n_fields(from);
    for (int i = 0; i < n; ++i) {
        const char *field = gst_structure_nth_field_name(from, guint(i));
        if (keep(field))
            gst_structure_set_value(to, field, gst_structure_get_value(from, field));
    }
    gst_caps_append_structure(caps, to);
    return caps;
}
