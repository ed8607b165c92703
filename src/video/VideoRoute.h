#pragma once

#include "ChannelKey.h"

#include <QString>

class Config;
struct VideoPath;

// What the video server answers to a request: a page (sent with status 404,
// as the index pages always have been) or the stream of one channel.
struct VideoRoute
{
    enum Kind { Page, Stream };

    Kind kind = Page;
    QString page;
    ChannelKey key;

    // Each level that names nothing falls back to the list one level up.
    static VideoRoute resolve(const VideoPath &path, const Config &config);
};
