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

bool QtHttpRequestParser::errorClosesConnection() const
{
    switch (m_error) {
    case NoError:
    case BadRequestLine:
    case BadHeaderLine:
        return false;
    default:
        return true;
    }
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

    // The line ends at a NUL byte, if any.
    const int nul = line.indexOf('\0');
    const QString text = QString::fromUtf8(line.constData(), nul >= 0 ? nul : line.size()).trimmed();
    const QStringList parts = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.size() != 3 || parts.at(2) != QLatin1String("HTTP/1.1"))
        return fail(BadRequestLine, line);

    m_request.command = parts.at(0);
    m_request.target = parts.at(1);
    m_state = ReadHeaders;
    return NeedMoreData;
}

QtHttpRequestParser::Result QtHttpRequestParser::parseHeaderLine(const QByteArray &line)
{
    const QByteArray trimmed = line.trimmed();
    if (trimmed.isEmpty())
        return headersComplete();

    if (++m_headerLines > MaxHeaderLines)
        return fail(TooManyHeaders);

    const int colon = trimmed.indexOf(':');
    if (colon <= 0)
        return fail(BadHeaderLine, line);

    const QByteArray name = trimmed.left(colon).trimmed();
    QByteArray value = trimmed.mid(colon + 1).trimmed();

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
        m_request.connectionClose = value.toLower() == "close";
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
