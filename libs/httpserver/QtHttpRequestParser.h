#pragma once

#include "QtHttpHeaderList.h"

#include <QByteArray>
#include <QString>

// Turns the bytes of one connection into HTTP/1.1 requests. It holds no
// socket: the caller feeds it whatever arrived and then calls next() until it
// asks for more data, acting on every request or error it reports, in order.
//
// Lines are buffered until their line end, so a line split over several
// reads is parsed once, whole. The body is read by byte count: exactly
// "Content-Length" bytes form the body and the bytes after them begin the
// next (pipelined) request. Lines, header counts and bodies are bounded, so
// the memory held for one connection stays bounded whatever a client sends.
//
// Lines are read strictly, as RFC 9112 asks of a server that may sit behind
// a proxy: whatever the two could read differently is an error, not a
// guess. A line ends at LF (a CR before it is dropped); a CR anywhere else,
// a NUL or another control byte in the request line or a header value, a
// header line starting with white space (a folded line), and a header name
// that is not a token (white space before the colon included) are refused.
class QtHttpRequestParser
{
public:
    enum State {
        ReadRequestLine = 0,
        ReadHeaders = 1,
        ReadBody = 2,
        Complete = 3,
        Failed = -1,
    };

    enum Result {
        NeedMoreData,   // everything buffered is consumed or waits for more
        RequestReady,   // request() holds a complete request
        ParseError,     // error() tells what was wrong; request() holds what was parsed
    };

    enum Error {
        NoError,
        BadRequestLine,              // not "<method> <target> HTTP/1.1", or a control byte in it
        BadHeaderLine,               // not "<name>:<value>" by the rules below
        BadContentLength,            // not a plain decimal number, or two different ones
        UnsupportedTransferEncoding, // request bodies are only read by length
        RequestLineTooLong,
        HeaderLineTooLong,
        TooManyHeaders,
        BodyTooLarge,
    };

    struct Request
    {
        QString command;
        QString target;
        QtHttpHeaderList headers;
        QByteArray body;
        qint64 contentLength = 0;
        bool connectionClose = false; // "close" in a "Connection" list, any letter case
        bool isHead() const { return command == QLatin1String("HEAD"); }
    };

    static constexpr int MaxLineLength = 8 * 1024;   // without its line end
    static constexpr int MaxHeaderLines = 100;
    static constexpr qint64 MaxBodySize = 1024 * 1024;

    void feed(const QByteArray &data);
    void feed(const char *data, int size);

    // Parses what is buffered up to the next request or error.
    Result next();

    State state() const { return m_state; }
    Error error() const { return m_error; }
    // The raw line that caused a BadHeaderLine or BadRequestLine error.
    const QByteArray &errorLine() const { return m_errorLine; }
    // Status code of the reply that answers the current error. After any
    // error the rest of the stream cannot be trusted to be in step with
    // request boundaries (a proxy in front may have read it otherwise): the
    // connection must be closed after the reply.
    int errorStatusCode() const;

    const Request &request() const { return m_request; }
    Request takeRequest();

    // Drops every buffered byte; parsing restarts at a request line.
    void discardBuffered();
    // Bytes received and not yet consumed by a request.
    int bufferedBytes() const { return m_buffer.size() - m_pos; }
    // True while a request has begun but is not complete.
    bool hasPartialRequest() const;

private:
    Result fail(Error error, const QByteArray &line = QByteArray());
    Result parseRequestLine(const QByteArray &line);
    Result parseHeaderLine(const QByteArray &line);
    Result headersComplete();
    void compact();

    QByteArray m_buffer;
    int m_pos = 0;      // start of the unconsumed bytes in m_buffer
    int m_scanned = 0;  // bytes after m_pos already searched for a line end
    State m_state = ReadRequestLine;
    Error m_error = NoError;
    int m_headerLines = 0;
    bool m_hasContentLength = false;
    Request m_request;
    QByteArray m_errorLine;
};
