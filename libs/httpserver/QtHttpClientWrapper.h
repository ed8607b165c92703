#pragma once

#include "QtHttpRequestParser.h"

#include <QBasicTimer>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class QTcpSocket;
class QTimerEvent;
class QtHttpReply;
class QtHttpRequest;
class QtHttpServer;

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

    // Bytes handed to the socket and not yet sent to the peer. An application
    // streaming in boundary mode reads this to skip data for a slow peer
    // instead of queueing a backlog.
    qint64 bytesToWrite() const;
    // The application took the connection over (a reply in boundary mode).
    bool isStreaming() const { return m_streaming; }
    int parsingState() const { return m_parser.state(); }

    // How long a started request may take to arrive completely before the
    // connection is dropped.
    void setRequestTimeout(int msec) { m_requestTimeout = msec; }

    static constexpr qint64 ReadBufferSize = 64 * 1024;
    // Replies queued for a peer that does not read them; above this, further
    // pipelined requests wait in the kernel instead of in memory.
    static constexpr qint64 MaxQueuedReplyBytes = 1024 * 1024;
    // How long a connection is drained after a reply that ends it.
    static constexpr int LingerTimeout = 2000;

public slots:
    // Writes the bytes as they are; the path of a connection taken over in
    // boundary mode. Does nothing once the connection is closed.
    void sendRawData(const QByteArray &data);
    void onReplySendHeadersRequested();
    void onReplySendDataRequested();

protected:
    void timerEvent(QTimerEvent *event) override;

private slots:
    void onClientDataReceived();

private:
    void dispatchRequest();
    void answerParseError();
    void finishReply(QtHttpReply &reply, bool closeAfter);
    void write(const QByteArray &data);
    void uncork();
    void closeAfterReply();
    void updateRequestTimer();

    mutable QString m_guid;
    QtHttpRequestParser m_parser;
    QPointer<QTcpSocket> m_socket;
    QtHttpRequest *m_currentRequest = nullptr;
    QtHttpServer *m_server;
    // Requests whose connection was taken over stay readable by the
    // application until the connection goes.
    QList<QPointer<QtHttpRequest>> m_streamRequests;
    QBasicTimer m_timer;
    int m_requestTimeout;
    bool m_corked = false;     // collect status line, headers and body for one write
    QByteArray m_corkedBytes;
    bool m_secure = false;
    bool m_streaming = false;
    bool m_closing = false;
    bool m_lingering = false;
    bool m_inDataReceived = false;
    bool m_paused = false;     // waiting for queued replies to drain
};
