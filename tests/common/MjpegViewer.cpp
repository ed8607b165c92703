/*
 * Plays an MJPEG client: the constructor optionally binds a loopback source address, connects, and
 * sends the GET. pump appends whatever the socket holds to data. Once data starts with
 * StreamHeader, pump cuts whole frames off right after the header and hands each to checkFrame,
 * then to pictures. waitForPictures repeats pump inside the event loop until enough pictures
 * exist.
 */
#include "MjpegViewer.h"

#include "TestSupport.h"

#include <QHostAddress>

const QByteArray MjpegViewer::StreamHeader =
    "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nConnection: keep-alive\r\n"
    "Content-type: multipart/x-mixed-replace; boundary=endofsection\r\n\r\n";

MjpegViewer::MjpegViewer(quint16 port, const QByteArray &path, bool read, const QByteArray &source)
{
    if (!read)
        socket.setReadBufferSize(1);
    if (!source.isEmpty())
        socket.bind(QHostAddress(QString::fromLatin1(source)));
    socket.connectToHost(QHostAddress::LocalHost, port);
    socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

void MjpegViewer::pump()
{
    data += socket.readAll();
    if (!data.startsWith(StreamHeader))
        return;
    // Each frame: a boundary line, part headers with the picture's length,
    // a blank line, the picture, CRLF.
    const int start = StreamHeader.size();
    for (;;) {
        const int lengthAt = data.indexOf("Content-Length: ", start);
        const int bodyAt = data.indexOf("\r\n\r\n", start);
        if (lengthAt < 0 || bodyAt < 0)
            return;
        // The length text lies between the 16-byte "Content-Length: " tag and the blank line. For
        // example, with the tag at 170 and the blank line at 190, "5000" is read from 186..190,
        // and the frame ends at 190+4+5000+2 = 5196.
        const int length = data.mid(lengthAt + 16, bodyAt - lengthAt - 16).toInt();
        const int end = bodyAt + 4 + length + 2;
        if (data.size() < end)
            return;
        const QByteArray picture = data.mid(bodyAt + 4, length);
        checkFrame(data.mid(start, end - start), picture);
        pictures.append(picture);
        data.remove(start, end - start);
    }
}

bool MjpegViewer::waitForPictures(int n, int timeoutMs)
{
    return TestSupport::waitUntil([&] { pump(); return pictures.size() >= n; }, timeoutMs);
}

void MjpegViewer::checkFrame(const QByteArray &, const QByteArray &)
{
}
