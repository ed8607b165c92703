#pragma once

#include "QtHttpHeaderList.h"

#include <QByteArray>
#include <QList>
#include <QObject>

class QtHttpServer;

// The reply handed to the application with each request. Three ways to send
// it: buffered (the default: the server writes status, headers and body once
// the handler returns), chunked (the handler emits requestSendHeaders once and
// requestSendData for each appended piece) and boundary (the application
// writes everything itself through the connection's sendRawData).
//
// For a HEAD request the server writes the status line and headers that the
// same reply gets for GET ("Content-Length" included) and never a body, in
// any mode. A handler in boundary mode that answers HEAD writes only the
// head itself: the connection is not taken over and goes on with the next
// request.
class QtHttpReply : public QObject
{
    Q_OBJECT

public:
    enum StatusCode {
        Ok = 200,
        SeeOther = 303,
        BadRequest = 400,
        Forbidden = 403,
        NotFound = 404,
        MethodNotAllowed = 405,
        PayloadTooLarge = 413,
        RequestHeaderFieldsTooLarge = 431,
        InternalError = 500,
        NotImplemented = 501,
        BadGateway = 502,
        ServiceUnavailable = 503,
    };
    Q_ENUM(StatusCode)

    explicit QtHttpReply(QtHttpServer *parent);

    bool useChunked() const { return m_useChunked; }
    bool useBoundary() const { return m_useBoundary; }
    StatusCode statusCode() const { return m_statusCode; }
    QByteArray rawData() const { return m_rawData; }
    int rawDataSize() const { return m_rawData.size(); }
    // Header names are matched without regard to letter case.
    QByteArray header(const QByteArray &name) const { return m_headers.value(name); }
    QList<QByteArray> headerNames() const { return m_headers.names(); }

    // Reason text of the status line; empty for codes without one.
    static QByteArray statusText(int statusCode);

    // The status line and headers as written on the wire. Sets the framing
    // header first: "Transfer-Encoding: chunked" in chunked mode, else a
    // "Content-Length" of the current body size.
    QByteArray headerBytes();
    // The body as written on the wire; in chunked mode the pending piece
    // framed as one chunk, after which the body is empty for the next piece.
    QByteArray takeDataBytes();

signals:
    void requestSendHeaders();
    void requestSendData();

public slots:
    void setUseChunked(bool chunked = false) { m_useChunked = chunked; }
    void setStatusCode(QtHttpReply::StatusCode statusCode) { m_statusCode = statusCode; }
    void appendRawData(const QByteArray &data) { m_rawData.append(data); }
    void addHeader(const QByteArray &header, const QByteArray &value);
    void resetRawData() { m_rawData.clear(); }
    void setUseBoundary(bool boundary = false) { m_useBoundary = boundary; }

private:
    bool m_useChunked = false;
    StatusCode m_statusCode = Ok;
    QByteArray m_rawData;
    QtHttpServer *m_server;
    QtHttpHeaderList m_headers;
    bool m_useBoundary = false;
};
