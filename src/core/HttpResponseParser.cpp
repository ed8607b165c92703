/*
 * Parses an HTTP/1.x response as a state machine fed in arbitrary pieces. In feed(), line states
 * go through takeLine(), which keeps a partial line across calls. Each complete line moves the
 * state: status line, headers, chunk sizes, chunk ends or trailers. Body and ChunkData count down
 * m_remaining, and UntilClose takes everything until finish(). headersComplete() chooses the
 * framing in this order: interim 1xx, no body for 204 and 304, chunked, Content-Length, otherwise
 * until close. Every failure goes through fail(), which drops the body and keep-alive; feed() then
 * uses no more bytes.
 */
#include "HttpResponseParser.h"

#include <cstring>
#include <utility>

namespace {

// Limit for one chunk size line, including any extensions.
constexpr int MaxChunkLineSize = 1024;

bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // c != 0 is needed because strchr would otherwise match the string's terminating NUL.
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// The comma-separated elements of a header value, trimmed and lower case.
QList<QByteArray> tokens(const QByteArray &value)
{
    QList<QByteArray> list;
    // "Keep-Alive, Upgrade" gives "keep-alive" and "upgrade"; empty elements as in "a,,b" are
    // dropped.
    for (const QByteArray &part : value.split(',')) {
        const QByteArray token = part.trimmed().toLower();
        if (!token.isEmpty())
            list.append(token);
    }
    return list;
}

} // namespace

HttpResponseParser::HttpResponseParser(qint64 maxBody)
    : m_maxBody(maxBody)
{
}

void HttpResponseParser::reset()
{
    m_state = StatusLine;
    m_error.clear();
    m_started = false;
    m_version = 1;
    m_status = 0;
    m_reason.clear();
    m_headers.clear();
    m_headBytes = 0;
    m_line.clear();
    m_remaining = 0;
    // A response keeps the connection until its headers say otherwise.
    m_keepAlive = true;
    m_body = QByteArray();
}

QByteArray HttpResponseParser::header(const QByteArray &name) const
{
    // Duplicate headers give the first value.
    for (const auto &field : m_headers) {
        if (field.first.compare(name, Qt::CaseInsensitive) == 0)
            return field.second;
    }
    return {};
}

QByteArray HttpResponseParser::takeBody()
{
    QByteArray body = std::move(m_body);
    m_body = QByteArray();
    return body;
}

void HttpResponseParser::fail(const QString &text)
{
    m_state = Failed;
    m_error = text;
    // A failed reply never leaves the connection reusable.
    m_keepAlive = false;
    m_line.clear();
    // What a broken reply brought in is given back at once.
    m_body = QByteArray();
}

// One line (without its CR LF or bare LF) once it is complete. An unfinished
// line is kept in m_line, up to `limit` bytes.
bool HttpResponseParser::takeLine(const char *data, qint64 size, qint64 *used, QByteArray *line, int limit)
{
    // Only this piece is searched; an earlier part of the line is already in m_line.
    const char *end = static_cast<const char *>(std::memchr(data, '\n', size_t(size)));
    const qint64 take = end ? end - data : size;
    // The limit counts the bytes before the LF, including a CR. With ChunkEnd's limit of 2, "\r"
    // passes, while "xy\r" (3 bytes) fails.
    if (m_line.size() + take > limit) {
        fail(QStringLiteral("Reply line longer than %1 bytes").arg(limit));
        *used = size;
        return false;
    }
    m_line.append(data, int(take));
    // Without an LF the whole piece goes into m_line, and the next feed() continues the line.
    if (!end) {
        *used = size;
        return false;
    }
    *used = take + 1;
    *line = std::move(m_line);
    m_line = QByteArray();
    // Both CR LF and a bare LF end a line.
    if (line->endsWith('\r'))
        line->chop(1);
    // A bare CR or a NUL inside a line reads differently to different
    // parsers: refused.
    for (const char c : qAsConst(*line)) {
        if (c == '\r' || c == '\0') {
            fail(QStringLiteral("Reply line with a control character"));
            return false;
        }
    }
    return true;
}

qint64 HttpResponseParser::feed(const char *data, qint64 size)
{
    qint64 used = 0;
    // hasStarted() lets the connection retry a stale socket only when no byte of a reply came.
    if (size > 0)
        m_started = true;
    // The loop stops at Done, so bytes of a following response stay unused and the return value
    // shows where they begin.
    while (used < size && m_state != Done && m_state != Failed) {
        const char *at = data + used;
        const qint64 left = size - used;
        switch (m_state) {
        case StatusLine:
        case Headers:
        case Trailers:
        case ChunkSize:
        case ChunkEnd: {
            const State was = m_state;
            // A chunk size line may hold 1024 bytes and a chunk end only CR. Status, header and
            // trailer lines may hold 8 KiB.
            const int limit = was == ChunkSize ? MaxChunkLineSize : was == ChunkEnd ? 2 : MaxLineSize;
            QByteArray line;
            qint64 took = 0;
            const bool complete = takeLine(at, left, &took, &line, limit);
            used += took;
            if (was == StatusLine || was == Headers || was == Trailers) {
                // Terminators count toward the head limit. Five header lines of 7000 bytes plus CR
                // LF reach 35010 bytes, over 32768, so the fifth fails although each line is under
                // 8 KiB.
                m_headBytes += int(took);
                // An error already set by takeLine() is not overwritten.
                if (m_headBytes > MaxHeadSize && m_state != Failed)
                    fail(QStringLiteral("Reply headers longer than %1 bytes").arg(MaxHeadSize));
            }
            // An unfinished line leaves used equal to size, which ends the loop.
            if (!complete || m_state == Failed)
                break;
            if (was == StatusLine) {
                parseStatusLine(line);
            } else if (was == Headers) {
                if (line.isEmpty())
                    headersComplete();
                else
                    parseHeaderLine(line);
            } else if (was == Trailers) {
                // Trailer lines are read and discarded until the empty line.
                if (line.isEmpty())
                    m_state = Done;
            } else if (was == ChunkSize) {
                parseChunkSize(line);
            } else if (!line.isEmpty()) {
                fail(QStringLiteral("Chunk not followed by CR LF"));
            } else {
                m_state = ChunkSize;
            }
            break;
        }
        case Body:
        case ChunkData: {
            // At most what the body or chunk still needs; the rest of the piece goes to the next
            // state.
            const qint64 take = qMin(left, m_remaining);
            // On failure the state is Failed, which ends the loop.
            if (!appendBody(at, take))
                break;
            used += take;
            m_remaining -= take;
            if (m_remaining == 0)
                m_state = m_state == Body ? Done : ChunkEnd;
            break;
        }
        case UntilClose:
            if (appendBody(at, left))
                used += left;
            break;
        case Done:
        case Failed:
            break;
        }
    }
    return used;
}

void HttpResponseParser::finish()
{
    // Only a body that runs until close may end on a close.
    if (m_state == UntilClose)
        m_state = Done;
    else if (m_state != Done && m_state != Failed)
        fail(m_started ? QStringLiteral("Connection closed before the reply was complete")
                       : QStringLiteral("Connection closed without a reply"));
}

bool HttpResponseParser::parseStatusLine(const QByteArray &line)
{
    // HTTP/1.x SP 3DIGIT [SP reason]
    if (line.size() < 12 || !line.startsWith("HTTP/1.") || (line[7] != '0' && line[7] != '1') || line[8] != ' '
        || (line.size() > 12 && line[12] != ' ')) {
        fail(QStringLiteral("Not an HTTP/1.x status line"));
        return false;
    }
    int status = 0;
    for (int i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') {
            fail(QStringLiteral("Not an HTTP/1.x status line"));
            return false;
        }
        status = status * 10 + (line[i] - '0');
    }
    // Codes 100 to 999 are accepted; "099" fails.
    if (status < 100) {
        fail(QStringLiteral("Not an HTTP/1.x status line"));
        return false;
    }
    m_version = line[7] - '0';
    m_status = status;
    m_reason.clear();
    // From "HTTP/1.1 404 Not Found" the reason is "Not Found"; each other non-printable byte
    // becomes '?'.
    for (const char c : line.mid(13, MaxReasonSize)) {
        const bool printable = c >= 0x20 && c < 0x7f;
        m_reason.append(printable ? c : '?');
    }
    m_state = Headers;
    return true;
}

bool HttpResponseParser::parseHeaderLine(const QByteArray &line)
{
    // Only non-empty lines reach here, since the empty one ends the headers.
    if (line.front() == ' ' || line.front() == '\t') {
        fail(QStringLiteral("Folded reply header line"));
        return false;
    }
    const int colon = line.indexOf(':');
    // A colon at index 0 means an empty name.
    if (colon <= 0) {
        fail(QStringLiteral("Reply header line without a name"));
        return false;
    }
    for (int i = 0; i < colon; ++i) {
        if (!isTokenChar(line[i])) {
            fail(QStringLiteral("Bad reply header name"));
            return false;
        }
    }
    const QByteArray value = line.mid(colon + 1).trimmed();
    for (const char c : value) {
        // Bytes 0x80 and up pass whether char is signed or not; tab is allowed.
        if ((c >= 0 && c < 0x20 && c != '\t') || c == 0x7f) {
            fail(QStringLiteral("Reply header value with a control character"));
            return false;
        }
    }
    // The 101st header fails.
    if (m_headers.size() >= MaxHeaders) {
        fail(QStringLiteral("More than %1 reply headers").arg(MaxHeaders));
        return false;
    }
    m_headers.append({line.left(colon), value});
    return true;
}

bool HttpResponseParser::headersComplete()
{
    // Headers of an interim reply are dropped. m_headBytes is not reset, so interim replies count
    // against the head limit.
    if (m_status < 200) {
        if (m_status == 101) {
            fail(QStringLiteral("Unexpected protocol switch"));
            return false;
        }
        // An interim reply (100 Continue and the like): the real one follows.
        m_headers.clear();
        m_state = StatusLine;
        return true;
    }

    QList<QByteArray> connection;
    QList<QByteArray> encodings;
    QList<QByteArray> transfer;
    QList<QByteArray> lengths;
    for (const auto &field : qAsConst(m_headers)) {
        const QByteArray name = field.first.toLower();
        if (name == "connection")
            connection += tokens(field.second);
        else if (name == "content-encoding")
            encodings += tokens(field.second);
        else if (name == "transfer-encoding")
            transfer += tokens(field.second);
        else if (name == "content-length")
            lengths += field.second.split(',');
    }
    // m_version is the minor version. HTTP/1.1 stays open unless "close" is given; HTTP/1.0 stays
    // open only with "keep-alive".
    m_keepAlive = m_version == 1 ? !connection.contains("close") : connection.contains("keep-alive");

    for (const QByteArray &encoding : qAsConst(encodings)) {
        // Any coding other than identity fails, for example "gzip".
        if (encoding != "identity") {
            fail(QStringLiteral("Reply body in an encoding that was not asked for"));
            return false;
        }
    }

    // These statuses have no body, even with a length header.
    if (m_status == 204 || m_status == 304) {
        m_state = Done;
        return true;
    }

    if (!transfer.isEmpty()) {
        // The list must be exactly one "chunked": "gzip, chunked" or "chunked, chunked" fail.
        if (transfer != QList<QByteArray>{"chunked"}) {
            fail(QStringLiteral("Unsupported transfer coding"));
            return false;
        }
        // A length beside a transfer coding is a smuggling attempt or a
        // broken peer: read the chunks, then close.
        if (!lengths.isEmpty())
            m_keepAlive = false;
        m_state = ChunkSize;
        return true;
    }

    if (!lengths.isEmpty()) {
        QByteArray first;
        for (const QByteArray &part : qAsConst(lengths)) {
            const QByteArray digits = part.trimmed();
            // At most 18 digits, so the value fits a qint64. Every value must be equal: "10, 10"
            // passes, "10, 11" fails.
            bool digitsOnly = !digits.isEmpty() && digits.size() <= 18;
            for (const char c : digits)
                digitsOnly = digitsOnly && c >= '0' && c <= '9';
            if (!digitsOnly || (!first.isNull() && digits != first)) {
                fail(QStringLiteral("Bad Content-Length in the reply"));
                return false;
            }
            first = digits;
        }
        const qint64 length = first.toLongLong();
        // The limit is checked before any body byte is read.
        if (length > m_maxBody) {
            fail(QStringLiteral("Reply body larger than %1 bytes").arg(m_maxBody));
            return false;
        }
        if (length == 0) {
            m_state = Done;
            return true;
        }
        m_body.reserve(int(length));
        m_remaining = length;
        m_state = Body;
        return true;
    }

    // No length: the body runs until the peer closes.
    m_keepAlive = false;
    m_state = UntilClose;
    return true;
}

bool HttpResponseParser::parseChunkSize(const QByteArray &line)
{
    int end = 0;
    qint64 size = 0;
    while (end < line.size()) {
        const char c = line[end];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        // At most 15 hex digits, below 2^60, so size cannot overflow. A 16th digit fails, leading
        // zeros included.
        if (end >= 15) {
            fail(QStringLiteral("Reply body larger than %1 bytes").arg(m_maxBody));
            return false;
        }
        size = size * 16 + digit;
        ++end;
    }
    // Chunk extensions (";name=value") are allowed and ignored.
    if (end == 0 || (end < line.size() && line[end] != ';' && line[end] != ' ' && line[end] != '\t')) {
        fail(QStringLiteral("Bad chunk size line"));
        return false;
    }
    // The check includes the body so far, so a chunked body stops at the limit across chunks. The
    // subtraction cannot overflow.
    if (size > m_maxBody - m_body.size()) {
        fail(QStringLiteral("Reply body larger than %1 bytes").arg(m_maxBody));
        return false;
    }
    m_remaining = size;
    // The zero-size chunk ends the data; trailers follow.
    m_state = size == 0 ? Trailers : ChunkData;
    return true;
}

bool HttpResponseParser::appendBody(const char *data, qint64 size)
{
    // Written as a subtraction so that adding a large size cannot overflow.
    if (size > m_maxBody - m_body.size()) {
        fail(QStringLiteral("Reply body larger than %1 bytes").arg(m_maxBody));
        return false;
    }
    m_body.append(data, int(size));
    return true;
}
