#pragma once

#include <QString>

class Config;
struct DVRInfo;
struct StreamInfo;

// The small HTML pages that let a browser walk from a video port's root down
// to a live channel. Names are HTML-escaped where they are shown and
// percent-encoded in links, so a hostile name can neither break the page nor
// add markup to it.
class VideoIndexPage
{
public:
    // "VPON mjpg", "AXIS rtsp", "IPCam", "AXIS Mjpg", else "UNKNOW stream".
    static QString typeName(int type);

    // Every configured DVR, framed.
    static QString dvrList(const Config &config);
    // The streams of one DVR in load order, framed.
    static QString streamList(const Config &config, const DVRInfo &dvr);
    // The channels of one stream, without the page frame.
    static QString channelList(const DVRInfo &dvr, const StreamInfo &stream);
    static QString notMjpeg() { return QStringLiteral("Not a mjpg stream!"); }

    // Text safe inside an element or a quoted attribute.
    static QString escapeHtml(const QString &text);
    // One path segment of a link: reserved and non-ASCII characters
    // percent-encoded (UTF-8).
    static QString encodeSegment(const QString &name);

private:
    static QString frame(const QString &body);
};
