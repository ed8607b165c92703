#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

// One reply to send: status, extra headers and body. Content-Length and
// Connection are added when it is serialised.
struct SimResponse
{
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    static SimResponse text(int status, const QByteArray &body,
                            const QByteArray &type = QByteArrayLiteral("text/plain; charset=utf-8"));

    static QByteArray reasonPhrase(int status);

    // The whole message. With truncate, the head still announces the full
    // body but only its first half follows.
    QByteArray serialise(bool keepAlive, bool truncate = false) const;
};
