#pragma once

#include <QByteArray>
#include <QObject>

class QtHttpSocketWriter;

// The live stream of a connection taken over in boundary mode. Frames are
// whole units the peer must receive unbroken (for MJPEG: a complete part,
// boundary and part headers included). A frame goes out at once when the
// socket has nothing unsent; otherwise it waits, alone: a newer frame
// replaces a waiting one, so a slow peer always gets the newest frame and
// never a backlog. At most one frame is being written (its unsent rest
// queued in the socket) and one waits, both shared with the caller's
// QByteArray rather than copied while they can be.
class QtHttpStream : public QObject
{
    Q_OBJECT

public:
    QtHttpStream(QtHttpSocketWriter *writer, QObject *parent = nullptr);

    void sendFrame(const QByteArray &frame);
    // Writes a waiting frame now, behind whatever is unsent: bytes the
    // application writes next must not overtake it.
    void flushWaiting();

    quint64 framesSent() const { return m_sent; }
    quint64 framesSkipped() const { return m_skipped; }
    bool hasWaitingFrame() const { return m_hasWaiting; }
    const QByteArray &waitingFrame() const { return m_waiting; }

private slots:
    void onBytesWritten();

private:
    void writeFrame(const QByteArray &frame);

    QtHttpSocketWriter *m_writer;
    QByteArray m_waiting;
    bool m_hasWaiting = false;
    quint64 m_sent = 0;
    quint64 m_skipped = 0;
};
