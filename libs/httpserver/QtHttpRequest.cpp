/*
 * Holds one request's data for the application. Its headers use the same case-insensitive list as
 * replies.
 */
#include "QtHttpRequest.h"

#include "QtHttpClientWrapper.h"
#include "QtHttpHeader.h"
#include "QtHttpServer.h"

QtHttpRequest::QtHttpRequest(QtHttpClientWrapper *client, QtHttpServer *parent)
    : QObject(parent)
    , m_server(parent)
    , m_client(client)
{
    // Preset defaults make an absent Content-Length read as 0 and an absent Connection read as
    // Keep-Alive. A received header under any letter case replaces them in place.
    m_headers.set(QtHttpHeader::ContentLength, QByteArrayLiteral("0"));
    m_headers.set(QtHttpHeader::Connection, QByteArrayLiteral("Keep-Alive"));
}

void QtHttpRequest::addHeader(const QByteArray &header, const QByteArray &value)
{
    const QByteArray name = header.trimmed();
    if (!name.isEmpty())
        m_headers.set(name, value);
}

QtHttpClientWrapper *QtHttpRequest::client() const
{
    // Returns null once the connection object has been destroyed.
    return m_client.data();
}
