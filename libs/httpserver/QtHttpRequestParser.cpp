#include "QtHttpRequestParser.h"

#include "QtHttpHeader.h"

#include <QStringList>

#include <cstring>

namespace {

// A "Content-Length" value: decimal digits only. Returns -1 for anything
// else, and MaxBodySize + 1 for any number above the limit (so huge values
// cannot overflow).
qint64 parseContentLength(const QByteArray &value)
{
    if (value.isEmpty())
        return -1;
    qint64 n = 0;
    for (const char c : value) {
        if (c < '0' || c > '9')
            return -1;
        if (n <= QtHttpRequestParser::MaxBodySize)
            n = n * 10 + (c - '0');
    }
    return n > QtHttpRequestParser::MaxBodySize ? QtHttpRequestParser::MaxBodySize + 1 : n;
}

// A token of RFC 9110 (a method, a header name): letters, digits and
// !#$%&'*+-.^_`|~, nothing else.
bool isToken(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        const uchar u = uchar(c);
        if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'))
            continue;
        if (u == 0 || !std::strchr("!#$%&'*+-.^_`|~", u))
            return false;
    }
    return true;
}

// A control byte: NUL to US, and DEL; a tab only when it is not allowed.
bool hasControl(const QByteArray &text, bool tabAllowed)
{
    for (const char c : text) {
        const uchar u = uchar(c);
        if ((u < 0x20 && !(tabAllowed && u == '\t')) || u == 0x7f)
            return true;
    }
    return false;
}

// The line without its end: the LF, and one CR right before it.
QByteArray lineContent(const QByteArray &line)
{
    int size = line.size();
    if (size > 0 && line.at(size - 1) == '\n')
        --size;
    if (size > 0 && line.at(size - 1) == '\r')
        --size;
    return line.left(size);
}

// "close" as one of the comma-separated options of a "Connection" value.
bool listsClose(const QByteArray &value)
{
    for (const QByteArray &option : value.split(',')) {
        if (option.trimmed().compare("close", Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

void QtHttpRequestParser::feed(const QByteArray &data)
{
    if (data.isEmpty())
        return;
    if (m_pos == m_buffer.size()) {
        // Nothing pending: share the caller's bytes instead of copying them.
        m_buffer = data;
        m_pos = 0;
        m_scanned = 0;
        return;
    }
    compact();
    m_buffer.append(data);
}

void QtHttpRequestParser::feed(const char *data, int size)
{
    if (size <= 0)
        return;
    compact();
    m_buffer.append(data, size);
}

void QtHttpRequestParser::compact()
{
    if (m_pos == 0)
        return;
    if (m_pos >= m_buffer.size())
        m_buffer.clear();
    else
        m_buffer.remove(0, m_pos);
    m_pos = 0;
}

bool QtHttpRequestParser::hasPartialRequest() const
{
    return m_state == ReadHeaders || m_state == ReadBody
        || (m_state == ReadRequestLine && m_pos < m_buffer.size());
}

void QtHttpRequestParser::discardBuffered()
{
    m_buffer.clear();
    m_pos = 0;
    m_scanned = 0;
}

QtHttpRequestParser::Request QtHttpRequestParser::takeRequest()
{
    Request r = std::move(m_request);
    m_request = Request();
    return r;
}

int QtHttpRequestParser::errorStatusCode() const
{
    switch (m_error) {
    case NoError:
        return 200;
    case BadRequestLine:
    case BadHeaderLine:
    case BadContentLength:
    case RequestLineTooLong:
        return 400;
    case UnsupportedTransferEncoding:
        return 501;
    case HeaderLineTooLong:
    case TooManyHeaders:
        return 431;
    case BodyTooLarge:
        return 413;
    }
    return 400;
}

QtHttpRequestParser::Result QtHttpRequestParser::fail(Error error, const QByteArray &line)
{
    m_error = error;
    m_errorLine = line;
    m_state = Failed;
    return ParseError;
}

QtHttpRequestParser::Result QtHttpRequestParser::next()
{
    if (m_state == Complete || m_state == Failed) {
        m_state = ReadRequestLine;
        m_error = NoError;
        m_errorLine.clear();
    }

    for (;;) {
        const int available = m_buffer.size() - m_pos;

        if (m_state == ReadBody) {
            const qint64 missing = m_request.contentLength - m_request.body.size();
            const int take = int(qMin<qint64>(missing, available));
            // The body grows with what arrives: an announced length alone
            // reserves nothing.
            if (take > 0) {
                m_request.body.append(m_buffer.constData() + m_pos, take);
                m_pos += take;
            }
            if (m_pos == m_buffer.size())
                discardBuffered();
            if (m_request.body.size() < m_request.contentLength)
                return NeedMoreData;
            m_state = Complete;
            return RequestReady;
        }

        if (available == 0) {
            discardBuffered();
            return NeedMoreData;
        }

        const char *start = m_buffer.constData() + m_pos;
        const void *lf = std::memchr(start + m_scanned, '\n', size_t(available - m_scanned));
        if (!lf) {
            m_scanned = available;
            // A line may carry its "\r" before the "\n" that is still to come.
            if (available > MaxLineLength + 1)
                return fail(m_state == ReadRequestLine ? RequestLineTooLong : HeaderLineTooLong);
            return NeedMoreData;
        }

        const int lineSize = int(static_cast<const char *>(lf) - start) + 1;
        int contentSize = lineSize - 1;
        if (contentSize > 0 && start[contentSize - 1] == '\r')
            --contentSize;
        if (contentSize > MaxLineLength)
            return fail(m_state == ReadRequestLine ? RequestLineTooLong : HeaderLineTooLong);

        const QByteArray line(start, lineSize);
        m_pos += lineSize;
        m_scanned = 0;

        const Result result = m_state == ReadRequestLine ? parseRequestLine(line) : parseHeaderLine(line);
        if (result != NeedMoreData)
            return result;
    }
}

QtHttpRequestParser::Result QtHttpRequestParser::parseRequestLine(const QByteArray &line)
{
    m_request = Request();
    m_headerLines = 0;
    m_hasContentLength = false;

    // White space around the line is ignored, and so is more than one space
    // between the words; a control byte anywhere (a NUL, a bare CR) is not.
    const QByteArray content = lineContent(line);
    if (hasControl(content, true))
        return fail(BadRequestLine, line);
    const QString text = QString::fromUtf8(content).trimmed();
    const QStringList parts = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.size() != 3 || parts.at(2) != QLatin1String("HTTP/1.1"))
        return fail(BadRequestLine, line);
    if (!isToken(parts.at(0).toUtf8()) || parts.at(1).contains(QLatin1Char('\t')))
        return fail(BadRequestLine, line);

    m_request.command = parts.at(0);
    m_request.target = parts.at(1);
    m_state = ReadHeaders;
    return NeedMoreData;
}

QtHttpRequestParser::Result QtHttpRequestParser::parseHeaderLine(const QByteArray &line)
{
    const QByteArray content = lineContent(line);
    if (content.isEmpty())
        return headersComplete();

    if (++m_headerLines > MaxHeaderLines)
        return fail(TooManyHeaders);

    // A folded line (one that starts with white space) continues the last
    // value for some readers and starts a new header for others.
    const char first = content.at(0);
    if (first == ' ' || first == '\t')
        return fail(BadHeaderLine, line);
    const int colon = content.indexOf(':');
    if (colon <= 0)
        return fail(BadHeaderLine, line);
    // "Content-Length : 4" is not a Content-Length for everyone.
    const QByteArray name = content.left(colon);
    if (!isToken(name))
        return fail(BadHeaderLine, line);
    // A bare CR ends the line for some readers; NUL and the other control
    // bytes have no place in a value either.
    QByteArray value = content.mid(colon + 1);
    if (hasControl(value, true))
        return fail(BadHeaderLine, line);
    value = value.trimmed();

    if (QtHttpHeader::sameName(name, QtHttpHeader::ContentLength)) {
        const qint64 length = parseContentLength(value);
        if (length < 0)
            return fail(BadContentLength, line);
        // Two different lengths leave the body's end ambiguous.
        if (m_hasContentLength && length != m_request.contentLength)
            return fail(BadContentLength, line);
        if (length > MaxBodySize)
            return fail(BodyTooLarge);
        m_hasContentLength = true;
        m_request.contentLength = length;
        value = QByteArray::number(length);
    } else if (QtHttpHeader::sameName(name, QtHttpHeader::TransferEncoding)) {
        return fail(UnsupportedTransferEncoding, line);
    } else if (QtHttpHeader::sameName(name, QtHttpHeader::Connection)) {
        // "keep-alive, close" closes, and so does a second header that says so.
        if (listsClose(value))
            m_request.connectionClose = true;
    }

    m_request.headers.set(name, value);
    return NeedMoreData;
}

QtHttpRequestParser::Result QtHttpRequestParser::headersComplete()
{
    if (m_request.contentLength > 0) {
        m_state = ReadBody;
        return NeedMoreData;
    }
    m_state = Complete;
    return RequestReady;
}
