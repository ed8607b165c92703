/*
 * Parses one HTTP/1.x request head from the front of a byte buffer, and splits query strings; it
 * does no I/O and keeps no state between calls. parse skips stray blank lines and finds the empty
 * line that ends the head within kMaxHead bytes. It then checks the request line, the headers and
 * the body-framing rules, in that order. The result is Incomplete, Complete with the bytes
 * consumed, or Error with the status to answer. The helpers in the anonymous namespace hold the
 * character rules for methods, header names, targets and header values.
 */
#include "SimRequestParser.h"

#include "SimNumber.h"

namespace {

// HTTP token characters: letters, digits and these fifteen marks.
bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

bool isToken(const QByteArray &s)
{
    // An empty method or header name is refused here.
    if (s.isEmpty())
        return false;
    for (const char c : s)
        if (!isTokenChar(c))
            return false;
    return true;
}

// Printable ASCII without spaces: what an origin-form target may hold.
bool isTarget(const QByteArray &s)
{
    // Only origin form is taken, so absolute URLs and "*" are refused.
    if (s.isEmpty() || s.at(0) != '/')
        return false;
    for (const char c : s)
        if (c <= 0x20 || c >= 0x7f)
            return false;
    return true;
}

bool hasBadValueChar(const QByteArray &s)
{
    // Control characters other than tab, and DEL, make a value invalid; bytes from 0x80 up pass.
    for (const char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f)
            return true;
    }
    return false;
}

SimRequestParser::Outcome error(int status)
{
    SimRequestParser::Outcome out;
    out.result = SimRequestParser::Result::Error;
    out.status = status;
    return out;
}

// Lines end in CRLF; a bare LF is accepted as well.
QByteArray chopCr(const QByteArray &line)
{
    return line.endsWith('\r') ? line.left(line.size() - 1) : line;
}

} // namespace

SimRequestParser::Outcome SimRequestParser::parse(const QByteArray &buffer)
{
    // Empty lines in front of a request are tolerated (a client's stray CRLF
    // after a previous request).
    int start = 0;
    // Bounded by kMaxHead, so at most that many bytes of blank lines are skipped; e.g.
    // "\r\n\r\nGET ..." starts at 4.
    while (start < buffer.size() && start < kMaxHead) {
        if (buffer.at(start) == '\n')
            ++start;
        else if (buffer.at(start) == '\r' && start + 1 < buffer.size() && buffer.at(start + 1) == '\n')
            start += 2;
        else
            break;
    }

    // The head ends at the first empty line.
    int end = -1;
    int pos = start;
    // A line of length 0, or holding only "\r", ends the head. The search gives up once the next
    // newline lies kMaxHead or more bytes past start.
    while (true) {
        const int nl = buffer.indexOf('\n', pos);
        if (nl < 0 || nl - start >= kMaxHead)
            break;
        const int lineLen = nl - pos;
        if (lineLen == 0 || (lineLen == 1 && buffer.at(pos) == '\r')) {
            end = nl + 1;
            break;
        }
        pos = nl + 1;
    }
    // No end found: more than kMaxHead bytes after start is too large, anything less may still
    // grow.
    if (end < 0) {
        if (buffer.size() - start > kMaxHead)
            return error(400);
        return Outcome();
    }
    if (end - start > kMaxHead)
        return error(400);

    const QList<QByteArray> lines = buffer.mid(start, end - start).split('\n');
    // lines: request line, headers..., "" (or "\r"), "" after the last LF
    const QByteArray requestLine = chopCr(lines.at(0));
    // Exactly three parts; a double space makes an empty part, e.g. "GET  / HTTP/1.1" splits into
    // four and is refused.
    const QList<QByteArray> parts = requestLine.split(' ');
    if (parts.size() != 3)
        return error(400);

    Outcome out;
    SimRequest &req = out.request;
    req.method = parts.at(0);
    req.target = parts.at(1);
    const QByteArray version = parts.at(2);
    if (!isToken(req.method) || !isTarget(req.target))
        return error(400);
    // Only 1.0 and 1.1 are accepted. Any other "HTTP/" version gets 505, anything else 400.
    if (version == "HTTP/1.1")
        req.minorVersion = 1;
    else if (version == "HTTP/1.0")
        req.minorVersion = 0;
    else if (version.startsWith("HTTP/"))
        return error(505);
    else
        return error(400);

    // Only the first '?' splits: "/a?b?c" gives path "/a" and query "b?c".
    const int q = req.target.indexOf('?');
    req.path = q < 0 ? req.target : req.target.left(q);
    req.query = q < 0 ? QByteArray() : req.target.mid(q + 1);

    for (int i = 1; i < lines.size() - 2; ++i) {
        const QByteArray line = chopCr(lines.at(i));
        if (line.startsWith(' ') || line.startsWith('\t'))
            return error(400); // obsolete line folding
        const int colon = line.indexOf(':');
        // A colon at 0 means an empty name and -1 means no colon; both are refused.
        if (colon <= 0)
            return error(400);
        // Names are lower-cased to match SimRequest::header; values lose surrounding spaces and
        // tabs.
        const QByteArray name = line.left(colon).toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (!isToken(name) || hasBadValueChar(value))
            return error(400);
        // At most kMaxHeaders headers; the 101st is an error.
        if (req.headers.size() >= kMaxHeaders)
            return error(400);
        req.headers.append(qMakePair(name, value));
    }

    // A body would have to be read and framed; nothing here takes one.
    if (!req.header("transfer-encoding").isNull())
        return error(400);
    // Content-Length passes only as exactly "0"; "00", "+0" or any other number gets 400 through
    // SimNumber's rules.
    const QByteArray length = req.header("content-length");
    if (!length.isNull()) {
        qint64 n = 0;
        if (!SimNumber::parse(length, 0, 0, &n))
            return error(400);
    }
    // The method is checked after framing, so a POST announcing a body gets 400 rather than 405.
    if (req.method != "GET")
        return error(405);

    bool close = false;
    bool keep = false;
    // Tokens are compared lower-cased and trimmed; e.g. "Keep-Alive, Upgrade" sets keep.
    for (const QByteArray &token : req.header("connection").toLower().split(',')) {
        close = close || token.trimmed() == "close";
        keep = keep || token.trimmed() == "keep-alive";
    }
    // HTTP/1.1 stays open unless close is listed; HTTP/1.0 stays open only with keep-alive and no
    // close.
    req.keepAlive = req.minorVersion == 1 ? !close : (keep && !close);

    out.result = Result::Complete;
    // consumed includes the skipped leading blank lines, so the caller removes them with the head.
    out.consumed = end;
    return out;
}

QList<QPair<QByteArray, QByteArray>> SimRequestParser::parseQuery(const QByteArray &query)
{
    QList<QPair<QByteArray, QByteArray>> items;
    // Items are split before decoding, so an encoded %26 or %3D stays inside its key or value.
    for (const QByteArray &item : query.split('&')) {
        if (item.isEmpty())
            continue;
        const int eq = item.indexOf('=');
        const QByteArray key = eq < 0 ? item : item.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : item.mid(eq + 1);
        items.append(qMakePair(QByteArray::fromPercentEncoding(key), QByteArray::fromPercentEncoding(value)));
    }
    return items;
}
