#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// Reads one HTTP/1.x response from bytes as they come, without any I/O of its
// own. Everything a peer sends is bounded: the status line and headers
// together, chunk size lines, and the body (refused as soon as its announced
// length is over the limit, stopped at the limit when it is chunked or runs
// until the connection closes). Only identity content is accepted: the
// request asks for nothing else.
class HttpResponseParser
{
public:
    enum State { StatusLine, Headers, Body, ChunkSize, ChunkData, ChunkEnd, Trailers, UntilClose, Done, Failed };

    // Status line, headers and trailers together.
    static constexpr int MaxHeadSize = 32 * 1024;
    static constexpr int MaxLineSize = 8 * 1024;
    static constexpr int MaxHeaders = 100;
    // Reason phrases reach the log: short and printable.
    static constexpr int MaxReasonSize = 64;

    explicit HttpResponseParser(qint64 maxBody = 16 * 1024 * 1024);

    // Ready for the next response on the same connection.
    void reset();
    void setMaxBodySize(qint64 bytes) { m_maxBody = bytes; }

    // Takes bytes of the response; returns how many it used. It stops at the
    // end of the response (what follows is not this response's) and uses
    // nothing once it has failed.
    qint64 feed(const char *data, qint64 size);
    // The peer closed the connection: that ends a body that runs until the
    // close, and breaks any other response that is not complete.
    void finish();

    State state() const { return m_state; }
    bool isDone() const { return m_state == Done; }
    bool hasFailed() const { return m_state == Failed; }
    // Why it failed, in words for a log.
    QString errorText() const { return m_error; }
    // Whether any byte of a response has been seen.
    bool hasStarted() const { return m_started; }

    int statusCode() const { return m_status; }
    // Printable ASCII only, at most MaxReasonSize characters.
    QByteArray reasonPhrase() const { return m_reason; }
    // The first value of a header (name case-insensitive), trimmed.
    QByteArray header(const QByteArray &name) const;
    // The connection may carry the next request after this response.
    bool keepAlive() const { return m_keepAlive; }

    const QByteArray &body() const { return m_body; }
    QByteArray takeBody();

private:
    bool takeLine(const char *data, qint64 size, qint64 *used, QByteArray *line, int limit);
    bool parseStatusLine(const QByteArray &line);
    bool parseHeaderLine(const QByteArray &line);
    bool headersComplete();
    bool parseChunkSize(const QByteArray &line);
    bool appendBody(const char *data, qint64 size);
    void fail(const QString &text);

    qint64 m_maxBody;
    State m_state = StatusLine;
    QString m_error;
    bool m_started = false;
    int m_version = 1;  // minor version
    int m_status = 0;
    QByteArray m_reason;
    QList<QPair<QByteArray, QByteArray>> m_headers;
    int m_headBytes = 0;
    QByteArray m_line;  // an unfinished line
    qint64 m_remaining = 0;  // of the body, or of the chunk
    bool m_keepAlive = true;
    QByteArray m_body;
};
