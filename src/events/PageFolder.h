#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class QMimeDatabase;

// The folder of the generated IO pages and their assets, as served to
// browsers. Only regular files inside the folder are read: a request path
// with a ".." segment, a backslash or a NUL, or one that leads outside the
// folder through a symbolic link, is answered as a missing file, and a file
// above the size limit as one that cannot be read.
class PageFolder
{
public:
    // Pages and their assets are small; this bounds what one request can make
    // the service load into memory.
    static constexpr qint64 MaxFileSize = 16 * 1024 * 1024;

    struct Reply
    {
        QByteArray body;
        QByteArray contentType;
    };

    // appDir and ioPath as configured; the folder is "<appDir>/<ioPath>".
    PageFolder(const QString &appDir, const QString &ioPath);

    // The path of a request path as written to the log: "%1/%2/%3" of the
    // application folder, the page folder and the decoded path.
    QString filePath(const QString &path) const;

    // Whether the decoded path may name a file at all (no "..", no
    // backslash, no NUL).
    static bool isSafePath(const QString &path);

    // The reply to a request for the decoded path (which begins with "/").
    Reply serve(const QString &path, const QMimeDatabase &mimeDatabase) const;
    // The same for a path given as its decoded segments: a segment that
    // holds "/" (sent as %2F) names no file.
    Reply serve(const QStringList &segments, const QMimeDatabase &mimeDatabase) const;
    // "/" and the segments joined by "/": the decoded path of the log lines
    // and the error texts.
    static QString joinedPath(const QStringList &segments);

    void setMaxFileSize(qint64 bytes) { m_maxFileSize = bytes; }

    static QByteArray notFoundText(const QString &path);
    static QByteArray unreadableText(const QString &path);

private:
    QString m_appDir;
    QString m_ioPath;
    qint64 m_maxFileSize = MaxFileSize;
};
