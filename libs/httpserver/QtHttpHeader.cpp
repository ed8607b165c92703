/*
 * Defines the HTTP server's shared byte strings: the CRLF line end, the HTTP/1.1 version token and
 * the names of common header fields. Each is a const QByteArray built once, so users share it
 * rather than spelling the literal again. These are namespace-scope objects, so another file's
 * static initialiser must not read them, since initialisation order across translation units is
 * unspecified.
 */
#include "QtHttpHeader.h"

// The client wrapper appends this to a reply's data after an error page, and before a plain
// reply's headers are sent.
const QByteArray QtHttpHeader::CRLF = QByteArrayLiteral("\r\n");
const QByteArray QtHttpHeader::HttpVersion = QByteArrayLiteral("HTTP/1.1");

// Names keep the usual capitalised spelling, but HTTP compares field names without regard to case,
// so matching a peer's headers against these must ignore case too.
const QByteArray QtHttpHeader::Server = QByteArrayLiteral("Server");
const QByteArray QtHttpHeader::Date = QByteArrayLiteral("Date");
const QByteArray QtHttpHeader::Host = QByteArrayLiteral("Host");
const QByteArray QtHttpHeader::Accept = QByteArrayLiteral("Accept");
const QByteArray QtHttpHeader::Cookie = QByteArrayLiteral("Cookie");
const QByteArray QtHttpHeader::ContentType = QByteArrayLiteral("Content-Type");
const QByteArray QtHttpHeader::ContentLength = QByteArrayLiteral("Content-Length");
// The client wrapper adds this with the value close to every parse-error reply, telling the peer
// the connection ends after it.
const QByteArray QtHttpHeader::Connection = QByteArrayLiteral("Connection");
const QByteArray QtHttpHeader::UserAgent = QByteArrayLiteral("User-Agent");
const QByteArray QtHttpHeader::AcceptCharset = QByteArrayLiteral("Accept-Charset");
const QByteArray QtHttpHeader::AcceptEncoding = QByteArrayLiteral("Accept-Encoding");
const QByteArray QtHttpHeader::AcceptLanguage = QByteArrayLiteral("Accept-Language");
const QByteArray QtHttpHeader::Authorization = QByteArrayLiteral("Authorization");
const QByteArray QtHttpHeader::CacheControl = QByteArrayLiteral("Cache-Control");
const QByteArray QtHttpHeader::ContentMD5 = QByteArrayLiteral("Content-MD5");
const QByteArray QtHttpHeader::ProxyAuthorization = QByteArrayLiteral("Proxy-Authorization");
const QByteArray QtHttpHeader::Range = QByteArrayLiteral("Range");
const QByteArray QtHttpHeader::ContentEncoding = QByteArrayLiteral("Content-Encoding");
const QByteArray QtHttpHeader::ContentLanguage = QByteArrayLiteral("Content-Language");
const QByteArray QtHttpHeader::ContentLocation = QByteArrayLiteral("Content-Location");
const QByteArray QtHttpHeader::ContentRange = QByteArrayLiteral("Content-Range");
const QByteArray QtHttpHeader::Expires = QByteArrayLiteral("Expires");
const QByteArray QtHttpHeader::LastModified = QByteArrayLiteral("Last-Modified");
const QByteArray QtHttpHeader::Location = QByteArrayLiteral("Location");
const QByteArray QtHttpHeader::SetCookie = QByteArrayLiteral("Set-Cookie");
const QByteArray QtHttpHeader::TransferEncoding = QByteArrayLiteral("Transfer-Encoding");
const QByteArray QtHttpHeader::ContentDisposition = QByteArrayLiteral("Content-Disposition");
