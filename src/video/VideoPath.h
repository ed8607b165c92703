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

    // decodedPath is the URL's path, fully percent-decoded, with its
    // leading '/'.
    static VideoPath parse(const QString &decodedPath, const Config &config);
    // The same for a request's URL: its path is percent-decoded first, so
    // "/Front%20Door" names the DVR "Front Door".
    static VideoPath fromUrl(const QUrl &url, const Config &config);
};
