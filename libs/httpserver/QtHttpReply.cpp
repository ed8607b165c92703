/*
 * Builds the wire form of a reply. The constructor presets Date and Server; headerBytes adds the
 * framing header and writes the status line and headers; takeDataBytes yields the body, framed as
 * one chunk in chunked mode. Headers go out in first-set order, so Date and Server lead.
 */
#include "QtHttpReply.h"

#include "QtHttpHeader.h"
#include "QtHttpServer.h"

#include <QDateTime>
#include <QLocale>

namespace {

// "Date" changes once a second; format it once a second, not per reply.
QByteArray currentHttpDate()
{
    // The cache is per thread, so no buffer is shared between threads. Only the first call in a
    // new second reformats; any other call returns the stored text.
    thread_local qint64 cachedSecond = -1;
    thread_local QByteArray cachedText;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (now != cachedSecond) {
        cachedSecond = now;
        cachedText = QLocale::c()
                         .toString(QDateTime::fromSecsSinceEpoch(now, Qt::UTC),
                                   QStringLiteral("ddd, dd MMM yyyy hh:mm:ss t"))
                         .toUtf8();
    }
    return cachedText;
}

} // namespace

QtHttpReply::QtHttpReply(QtHttpServer *parent)
    : QObject(parent)
    , m_server(parent)
{
    m_headers.set(QtHttpHeader::Date, currentHttpDate());
    m_headers.set(QtHttpHeader::Server,
                  m_server ? m_server->serverNameUtf8() : QtHttpServer::defaultServerName().toUtf8());
}

QByteArray QtHttpReply::statusText(int statusCode)
{
    switch (statusCode) {
    case Ok:
        return QByteArrayLiteral("OK.");
    case BadRequest:
        return QByteArrayLiteral("Bad request !");
    case Forbidden:
        return QByteArrayLiteral("Forbidden !");
    case NotFound:
        return QByteArrayLiteral("Not found !");
    case PayloadTooLarge:
        return QByteArrayLiteral("Payload Too Large");
    case RequestHeaderFieldsTooLarge:
        return QByteArrayLiteral("Request Header Fields Too Large");
    default:
        return QByteArray();
    }
}

void QtHttpReply::addHeader(const QByteArray &header, const QByteArray &value)
{
    const QByteArray name = header.trimmed();
    if (!name.isEmpty())
        m_headers.set(name, value);
}

QByteArray QtHttpReply::headerBytes()
{
    if (m_useChunked) {
        // A length beside chunked framing would contradict it.
        m_headers.remove(QtHttpHeader::ContentLength);
        m_headers.set(QtHttpHeader::TransferEncoding, QByteArrayLiteral("chunked"));
    } else {
        // Content-Length is the body size at this moment, so call this once the body is complete.
        // A 5-byte body yields "Content-Length: 5", replacing any value the application set.
        m_headers.set(QtHttpHeader::ContentLength, QByteArray::number(m_rawData.size()));
    }

    QByteArray out;
    out.reserve(160);
    out += QtHttpHeader::HttpVersion;
    out += ' ';
    out += QByteArray::number(int(m_statusCode));
    out += ' ';
    // For a code with no reason text, such as 303, the line reads: version, space, 303, space,
    // then CRLF.
    out += statusText(m_statusCode);
    out += QtHttpHeader::CRLF;
    for (const QtHttpHeaderList::Entry &h : m_headers.entries()) {
        out += h.first;
        out += ": ";
        out += h.second;
        out += QtHttpHeader::CRLF;
    }
    out += QtHttpHeader::CRLF;
    return out;
}

QByteArray QtHttpReply::takeDataBytes()
{
    // Buffered mode returns the body without clearing it.
    if (!m_useChunked)
        return m_rawData;
    // An empty chunk would read as the last one and end the reply early.
    if (m_rawData.isEmpty())
        return QByteArray();
    // The chunk size is written in hexadecimal. A 300-byte piece is framed as 12c, CRLF, the 300
    // bytes, CRLF. The body is then cleared for the next piece.
    QByteArray out = QByteArray::number(m_rawData.size(), 16);
    out += QtHttpHeader::CRLF;
    out += m_rawData;
    out += QtHttpHeader::CRLF;
    m_rawData.clear();
    return out;
}
