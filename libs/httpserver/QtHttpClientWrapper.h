#pragma once

#include "QtHttpRequestParser.h"
#include "QtHttpSocketWriter.h"

#include <QBasicTimer>
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

class QTcpSocket;
class QTimerEvent;
class QtHttpReply;
class QtHttpRequest;
class QtHttpServer;
class QtHttpStream;

// One accepted connection: feeds the socket's bytes to the request parser,
// hands each complete request with a fresh reply to the application through
// the server's requestNeedsReply signal, and writes the replies in order.
class QtHttpClientWrapper : public QObject
{
    Q_OBJECT

public:
    explicit QtHttpClientWrapper(QTcpSocket *socket, QtHttpServer *parent);
    ~QtHttpClientWrapper() override;

    // 32 lower-case hexadecimal digits, unique among the live connections.
    QString guid() const;
    // The peer can still be written to: the socket is connected and no
    // reply has ended the connection. Once false it never becomes true.
    bool isConnected() const;

    // Bytes handed to the socket and not yet sent to the peer. An application
    // streaming in boundary mode reads this to skip data for a slow peer
    // instead of queueing a backlog.
    qint64 bytesToWrite() const;
    // Everything this connection holds for its peer: bytesToWrite() plus a
    // frame waiting behind them.
    qint64 queuedBytes() const;
    // The application took the connection over (a reply in boundary mode).
    // From then on the connection reads and drops whatever the peer sends.
    bool isStreaming() const { return m_streaming; }
    int parsingState() const { return m_parser.state(); }

    // Frames written and frames replaced by a newer one before they could
    // be written (see sendFrame).
    quint64 framesSent() const;
    quint64 framesSkipped() const;
    // The live stream, once the connection is taken over; null before.
    const QtHttpStream *stream() const { return m_stream; }

    // How long a started request may take to arrive completely before the
    // connection is dropped.
    void setRequestTimeout(int msec) { m_requestTimeout = msec; }
    // How long a connection may sit between requests before it is closed.
    void setIdleTimeout(int msec);

    static constexpr qint64 ReadBufferSize = 64 * 1024;
    // Replies queued for a peer that does not read them; above this, further
    // pipelined requests wait in the kernel instead of in memory.
    static constexpr qint64 MaxQueuedReplyBytes = 1024 * 1024;
    // How long a connection is drained after a reply that ends it.
    static constexpr int LingerTimeout = 2000;

public slots:
    // Writes the bytes as they are; the path of a connection taken over in
    // boundary mode. Does nothing once the connection is closed. A frame
    // still waiting from sendFrame is written first, so bytes keep the
    // order the application gave them.
    void sendRawData(const QByteArray &data);
    // Live video on a connection taken over in boundary mode (also from the
    // requestNeedsReply handler once it set its reply to boundary mode): the
    // frame, a whole unit such as one complete multipart part, is written at
    // once when nothing is unsent, else it waits in place of any frame
    // already waiting (that one counts as skipped) and goes when the socket
    // has drained. A slow peer gets the newest frame, never a backlog. The
    // bytes are shared, not copied: one QByteArray may go to every viewer.
    // Does nothing on a connection that does not stream or is closed.
    void sendFrame(const QByteArray &frame);
    void onReplySendHeadersRequested();
    void onReplySendDataRequested();

protected:
    void timerEvent(QTimerEvent *event) override;

private slots:
    void onClientDataReceived();
    void onEncrypted();
    void onBytesWritten();

private:
    void dispatchRequest();
    void answerParseError();
    void finishReply(QtHttpReply &reply, bool closeAfter);
    void releaseRequest();
    void closeNow();
    void write(const QByteArray &data);
    void uncork();
    void closeAfterReply();
    void updateRequestTimer();
    enum TimerKind { NoTimer, HandshakeTimer, IdleTimer, RequestTimer, LingerTimer };
    void armTimer(TimerKind kind, int msec);
    void stopTimer();
    void watchWriteProgress();
    void dropInput();
    bool boundaryRequested() const;
    void takeOver(QtHttpRequest *request);

    mutable QString m_guid;
    QtHttpRequestParser m_parser;
    QPointer<QTcpSocket> m_socket;
    QtHttpSocketWriter m_writer;
    QtHttpRequest *m_currentRequest = nullptr;
    QtHttpServer *m_server;
    // The request of the takeover stays readable by the application until
    // the connection goes.
    QPointer<QtHttpRequest> m_streamRequest;
    QtHttpReply *m_replyInHandler = nullptr; // while requestNeedsReply runs
    QtHttpStream *m_stream = nullptr;
    QBasicTimer m_timer;
    TimerKind m_timerKind = NoTimer;
    // Runs while bytes wait to be sent, restarted whenever the peer has
    // taken more of them (m_delivered, as counted when it last started).
    QBasicTimer m_stallTimer;
    qint64 m_delivered = 0;
    int m_requestTimeout;
    int m_idleTimeout;
    int m_writeStallTimeout;
    bool m_corked = false;     // collect status line, headers and body for one write
    QByteArray m_corkedBytes;
    bool m_streaming = false;
    bool m_closing = false;
    bool m_lingering = false;
    bool m_inDataReceived = false;
    bool m_paused = false;     // waiting for queued replies to drain
    bool m_headOnly = false;   // answering HEAD: no body goes out
};
