/*
 * Walks a parsed path down from DVR to stream to channel, stopping at the first level that is
 * missing or invalid and returning the index page for it. Only a path valid at every level yields
 * a Stream or Snapshot route carrying its ChannelKey.
 */
#include "VideoRoute.h"

#include "Config.h"
#include "SnapshotUrl.h"
#include "VideoIndexPage.h"
#include "VideoPath.h"

VideoRoute VideoRoute::resolve(const VideoPath &path, const Config &config)
{
    VideoRoute route;
    const auto dvr = config.dvrs.constFind(path.dvrId);
    if (dvr == config.dvrs.constEnd()) {
        route.page = VideoIndexPage::dvrList(config);
        return route;
    }
    // A stream id that exists but belongs to another DVR also fails here, so the page lists this
    // DVR's own streams.
    if (!path.hasStream || !config.streamIdsByDvr.value(path.dvrId).contains(path.streamId)) {
        route.page = VideoIndexPage::streamList(config, dvr.value());
        return route;
    }
    const StreamInfo stream = config.streams.value(path.streamId);
    if (!SnapshotUrl::isMjpeg(stream.type)) {
        route.page = VideoIndexPage::notMjpeg();
        return route;
    }
    if (!path.hasChannel || !stream.channels.contains(path.channel)) {
        route.page = VideoIndexPage::channelList(dvr.value(), stream);
        return route;
    }
    // The snapshot flag matters only here, after DVR, stream type and channel have all been
    // checked.
    route.kind = path.snapshot ? Snapshot : Stream;
    route.key = ChannelKey{path.dvrId, path.streamId, path.channel};
    return route;
}
