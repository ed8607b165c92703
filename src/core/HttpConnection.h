#pragma once

#include "HttpResponseParser.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

class QTcpSocket;

// One HTTP/1.1 client connection on the event loop: sends a request, reads
// its response through HttpResponseParser, and stays open for the next
// request when both sides allow it. What it takes from the socket is
// bounded: the socket reads ahead at most ReadAhead bytes, the parser holds
// at most the body limit.
class HttpConnection : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 ReadAhead = 1024 * 1024;

    explicit HttpConnection(QObject *parent = nullptr);
    ~HttpConnection() override;

    // Sends `request` to host:port, on the open connection when there is one
    // to the same peer; ends in finished() after the response, a failure or
    // `timeoutMs`, whichever comes first.
    void start(const QString &host, quint16 port, const QByteArray &request, qint64 maxBody, int timeoutMs);
    // Ends in finished() with this error, from the event loop.
    void fail(const QString &error);
    // Stops at once, without finished().
    void abort();

    bool isBusy() const { return m_busy; }
    // Open, idle, and allowed to carry another request to host:port.
    bool canReuse(const QString &host, quint16 port) const;

    // After finished(): empty on success (a whole response, of any status).
    QString errorText() const { return m_error; }
    HttpResponseParser &response() { return m_parser; }

signals:
    void finished();

private:
    void connectSocket();
    void send();
    void onReadyRead();
    void onClosed();
    void onSocketError();
    void onTimeout();
    void complete(const QString &error);
    void dropSocket();

    QTcpSocket *m_socket = nullptr;
    QString m_host;
    quint16 m_port = 0;
    QByteArray m_request;
    HttpResponseParser m_parser;
    QTimer m_deadline;
    QString m_error;
    QString m_presetError;
    bool m_busy = false;
    bool m_reusable = false;
    // The request went out on a connection that had served before: if that
    // connection turns out closed before any reply, one fresh try follows.
    bool m_onOldConnection = false;
};
