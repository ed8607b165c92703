/*
 * Reads a request path's first three segments as a DVR, a stream of that DVR and a channel number,
 * plus an optional snapshot fourth segment. fromUrl only splits and decodes the URL, then leaves
 * the rest to parse.
 */
#include "VideoPath.h"

#include "Config.h"
#include "HtmlText.h"

#include <QStringList>
#include <QUrl>

VideoPath VideoPath::parse(const QStringList &parts, const Config &config)
{
    // Empty segments count: "/Hall/" has an empty stream part.
    const QString dvrPart = parts.value(0);

    VideoPath path;
    const auto dvr = config.dvrIdByName.constFind(dvrPart);
    // The name lookup comes first; only an unknown name is read as a number, so a DVR named "7"
    // shadows the DVR whose id is 7.
    path.dvrId = dvr != config.dvrIdByName.constEnd() ? dvr.value() : dvrPart.toInt();

    if (parts.size() > 1) {
        const QString streamPart = parts.at(1);
        path.hasStream = true;
        // Stream names are matched only among the chosen DVR's streams; an unknown dvrId gives an
        // empty map, so the stream part is read as a number.
        const QMap<QString, int> byName = config.streamIdByName.value(path.dvrId);
        const auto stream = byName.constFind(streamPart);
        path.streamId = stream != byName.constEnd() ? stream.value() : streamPart.toInt();
    }
    if (parts.size() > 2) {
        path.hasChannel = true;
        // toInt gives 0 for a non-number, so "/Hall/Cam/x" selects channel 0.
        path.channel = parts.at(2).toInt();
    }
    // Any other fourth segment is ignored, as it always was.
    path.snapshot = parts.size() == 4 && parts.at(3) == QLatin1String("snapshot.jpg");
    return path;
}

VideoPath VideoPath::fromUrl(const QUrl &url, const Config &config)
{
    return parse(HtmlText::pathSegments(url), config);
}
