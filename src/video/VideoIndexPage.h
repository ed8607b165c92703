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


private:
    static QString frame(const QString &body);
};
