#pragma once

#include <QByteArray>
#include <QList>
#include <QTcpSocket>

// A browser watching an MJPEG channel on 127.0.0.1: sends one GET and splits
// what comes back into the stream header and the pictures. Written from the
// wire form alone, so that it checks the video server rather than sharing
// its code.
class MjpegViewer
{
public:
    // What the server sends before the first picture (132 bytes).
    static const QByteArray StreamHeader;

    // A viewer that does not read holds a one-byte read buffer, so the
    // server's writes back up.
    // A source address (one of 127.0.0.0/8) plays a viewer on another host.
    MjpegViewer(quint16 port, const QByteArray &path, bool read = true, const QByteArray &source = QByteArray());
    virtual ~MjpegViewer() = default;
    MjpegViewer(const MjpegViewer &) = delete;
    MjpegViewer &operator=(const MjpegViewer &) = delete;

    // Reads what has arrived and moves each whole picture into pictures.
    // Nothing is split unless the stream starts with StreamHeader.
    void pump();
    bool waitForPictures(int n, int timeoutMs = 15000);

    QTcpSocket socket;
    // The stream header and the part of the next frame read so far; frames
    // already split are dropped, which keeps memory flat on long runs.
    QByteArray data;
    QList<QByteArray> pictures;

protected:
    // Sees each frame, from its boundary line to the line end after the
    // picture, as it is split off.
    virtual void checkFrame(const QByteArray &frame, const QByteArray &picture);
};
