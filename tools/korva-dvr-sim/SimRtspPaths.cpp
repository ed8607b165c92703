/*
 * Lists every RTSP path mounted for channels 1 up to kMaxChannels, each with its channel and the
 * profile label drawn on the picture.
 */
#include "SimRtspPaths.h"

#include <QtGlobal>

QList<SimRtspPath> SimRtspPaths::all(int channels)
{
    QList<SimRtspPath> paths;
    // Channels above kMaxChannels are cut off; zero or negative counts give an empty list.
    const int n = qMin(channels, kMaxChannels);
    // Each channel gets 15 paths: Axis without and with four profiles, four digit pairs, main and
    // sub, two subtypes, and major and minor. Channel 3 gives /20 to /23 in the digit form.
    for (int c = 1; c <= n; ++c) {
        const QByteArray ch = QByteArray::number(c);
        // Axis: with or without a stream profile.
        paths.append({"/axis-media/media.amp?camera=" + ch, c, QByteArray()});
        for (const char *profile : {"Quality", "Balanced", "Bandwidth", "Mobile"})
            paths.append({"/axis-media/media.amp?streamprofile=" + QByteArray(profile) + "&camera=" + ch, c, profile});
        // Channel from 0 followed by the profile digit.
        for (int profile = 0; profile <= 3; ++profile)
            paths.append({"/" + QByteArray::number(c - 1) + QByteArray::number(profile), c,
                          "profile " + QByteArray::number(profile)});
        for (const char *type : {"main", "sub"})
            paths.append({"/chID=" + ch + "&streamType=" + type + "&linkType=tcp", c, type});
        for (const char *subtype : {"0", "1"})
            paths.append({"/cam/realmonitor?channel=" + ch + "&subtype=" + subtype, c,
                          "subtype " + QByteArray(subtype)});
        for (const char *quality : {"major", "minor"})
            paths.append({"/" + ch + "/h264" + quality, c, quality});
    }
    // One stream for the whole device: channel 1.
    if (n >= 1) {
        // Added once, after the loop, so both of these show channel 1.
        paths.append({"/stream1", 1, "stream1"});
        paths.append({"/stream2", 1, "stream2"});
    }
    return paths;
}
