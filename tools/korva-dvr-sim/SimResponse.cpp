/*
 * Builds HTTP/1.1 responses. text makes one with a Content-Type, reasonPhrase maps the status
 * codes sent, and serialise writes the status line, fixed headers, extra headers, Content-Length
 * and Connection before the body.
 */
#include "SimResponse.h"

SimResponse SimResponse::text(int status, const QByteArray &body, const QByteArray &type)
{
    SimResponse r;
    r.status = status;
    r.headers.append(qMakePair(QByteArrayLiteral("Content-Type"), type));
    r.body = body;
    return r;
}

QByteArray SimResponse::reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    // Other codes still serialise, with the phrase "Unknown".
    default: return "Unknown";
    }
}

QByteArray SimResponse::serialise(bool keepAlive, bool truncate) const
{
    QByteArray out;
    out.reserve(256 + body.size());
    out += "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    out += "Server: korva-dvr-sim\r\n";
    out += "Cache-Control: no-cache\r\n";
    for (const auto &h : headers)
        out += h.first + ": " + h.second + "\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";
    // Content-Length always gives the full size: with truncate, a 1001-byte body is announced as
    // 1001 and only its first 500 bytes follow.
    out += truncate ? body.left(body.size() / 2) : body;
    return out;
}
