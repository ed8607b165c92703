#pragma once

#include <QByteArray>
#include <QString>

// The pieces of an RTSP source URL as the service builds it:
// rtsp://user:password@host:port/path, credentials inserted without escaping.
// So the credentials end at the LAST "@" and the user at the first ":" in
// them; a password may hold ":", "@" or "/".
struct RtspUrl
{
    bool valid = false;
    QString user;
    QString password;
    bool hasCredentials = false;
    QString host;
    quint16 port = 554;
    QString path;  // from the first "/" after the host, query included; "/" when absent

    static RtspUrl parse(const QString &url);

    // The URL with the password replaced by "****" (for logs).
    static QString masked(const QString &url);

    // rtsp://host:port/path, no credentials: the request target.
    QString withoutCredentials() const;

    // An RTSP OPTIONS request for this URL.
    QByteArray optionsRequest(int cseq) const;

    // Parses an RTSP status line ("RTSP/1.0 200 OK"); false if it is not one.
    static bool parseStatusLine(const QByteArray &line, int *code, QString *reason);
};
