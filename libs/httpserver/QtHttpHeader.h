#pragma once

#include <QByteArray>

// Byte strings shared by the request parser and the reply writer: the line
// end, the protocol version and the header names offered to applications.
class QtHttpHeader
{
public:
    static const QByteArray CRLF;
    static const QByteArray HttpVersion;

    static const QByteArray Server;
    static const QByteArray Date;
    static const QByteArray Host;
    static const QByteArray Accept;
    static const QByteArray Cookie;
    static const QByteArray ContentType;
    static const QByteArray ContentLength;
    static const QByteArray Connection;
    static const QByteArray UserAgent;
    static const QByteArray AcceptCharset;
    static const QByteArray AcceptEncoding;
    static const QByteArray AcceptLanguage;
    static const QByteArray Authorization;
    static const QByteArray CacheControl;
    static const QByteArray ContentMD5;
    static const QByteArray ProxyAuthorization;
    static const QByteArray Range;
    static const QByteArray ContentEncoding;
    static const QByteArray ContentLanguage;
    static const QByteArray ContentLocation;
    static const QByteArray ContentRange;
    static const QByteArray Expires;
    static const QByteArray LastModified;
    static const QByteArray Location;
    static const QByteArray SetCookie;
    static const QByteArray TransferEncoding;
    static const QByteArray ContentDisposition;

    // HTTP header names are case-insensitive: "content-length" and
    // "Content-Length" name the same header.
    static bool sameName(const QByteArray &a, const QByteArray &b)
    {
        return a.size() == b.size() && a.compare(b, Qt::CaseInsensitive) == 0;
    }
};
