#pragma once

#include "ChannelKey.h"

#include <QString>

class Config;
struct VideoPath;

// What the video server answers to a request: a page (sent with status 404,
// as the index pages always have been), the stream of one channel, or one
// picture of it.
struct VideoRoute
{
    enum Kind { Page, Stream, Snapshot };

    Kind kind = Page;
    QString page;
    ChannelKey key;

    // Each level that names nothing falls back to the list one level up.
    static VideoRoute resolve(const VideoPath &path, const Config &config);
};
