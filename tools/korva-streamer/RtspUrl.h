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

    // rtsp://host:port/path, no credentials: what the source is opened with
    // (the credentials go separately, so no library message can show them).
    QString withoutCredentials() const;
};
