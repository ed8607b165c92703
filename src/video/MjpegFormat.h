#pragma once

#include <QByteArray>

// The wire form of an MJPEG stream: one header, then one part per picture.
class MjpegFormat
{
public:
    // The status line and headers that open the endless multipart reply.
    static QByteArray streamHeader();
    // One part: boundary, part headers, the picture, a line end.
    static QByteArray frame(const QByteArray &jpeg);
};
