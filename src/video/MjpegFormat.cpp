/*
 * Produces the bytes of a multipart MJPEG reply. streamHeader opens the reply once per connection
 * and declares the boundary "endofsection". frame wraps each JPEG in a part that starts with that
 * same boundary, so the two strings must change together.
 */
#include "MjpegFormat.h"

QByteArray MjpegFormat::streamHeader()
{
    return QByteArrayLiteral("HTTP/1.1 200 OK\r\n"
                             "Cache-Control: no-cache\r\n"
                             "Connection: keep-alive\r\n"
                             "Content-type: multipart/x-mixed-replace; boundary=endofsection\r\n"
                             "\r\n");
}

QByteArray MjpegFormat::frame(const QByteArray &jpeg)
{
    static const QByteArray head = QByteArrayLiteral("--endofsection\r\n"
                                                     "Content-type: image/jpeg\r\n"
                                                     "Content-Length: ");
    const QByteArray length = QByteArray::number(jpeg.size());
    QByteArray out;
    // Built once per picture and shared by every viewer: reserve it whole.
    out.reserve(head.size() + length.size() + 4 + jpeg.size() + 2);
    out.append(head).append(length).append("\r\n\r\n", 4).append(jpeg).append("\r\n", 2);
    return out;
}
