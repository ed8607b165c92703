#pragma once

#include <QString>

class Config;
class QUrl;

// What a video request's path selects: a DVR, and maybe a stream of it and
// a channel. Names are matched exactly (letter case included); a part that
// names nothing is read as a decimal id (0 when it is not a number).
struct VideoPath
{
    int dvrId = 0;
    bool hasStream = false;
    int streamId = 0;
    bool hasChannel = false;
    int channel = 0;
    // "/<DVR>/<stream>/<channel>/snapshot.jpg": one picture, not a stream.
    bool snapshot = false;

    // segments: the path's segments after its leading '/', each decoded.
    static VideoPath parse(const QStringList &segments, const Config &config);
    // The same for a request's URL: its path is split into segments, then
    // each is percent-decoded, so "/Front%20Door" names the DVR "Front Door"
    // and "/A%2FB" the DVR "A/B".
    static VideoPath fromUrl(const QUrl &url, const Config &config);
};
