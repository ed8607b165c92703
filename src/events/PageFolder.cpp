/*
 * Maps decoded request paths onto files under <appDir>/<ioPath> and answers each with the file's
 * bytes and MIME type, or with a short text/plain error. serve(segments) refuses any segment
 * holding a slash, joins the rest and hands over to serve(path). serve(path) checks the text with
 * isSafePath, resolves symbolic links and requires the real file to lie under the real folder, to
 * be a regular file and to stay within m_maxFileSize.
 */
#include "PageFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>

PageFolder::PageFolder(const QString &appDir, const QString &ioPath)
    : m_appDir(appDir)
    , m_ioPath(ioPath)
{
}

QString PageFolder::filePath(const QString &path) const
{
    // For example, appDir /opt/app, ioPath io and path /a.htm give /opt/app/io//a.htm; the doubled
    // slash comes from the path's leading "/".
    return QStringLiteral("%1/%2/%3").arg(m_appDir, m_ioPath, path);
}

bool PageFolder::isSafePath(const QString &path)
{
    if (path.contains(QLatin1Char('\\')) || path.contains(QChar(0)))
        return false;
    // Only a segment that is exactly ".." is refused. A "." segment, or an empty one from "//", is
    // allowed.
    const QVector<QStringRef> segments = path.splitRef(QLatin1Char('/'));
    for (const QStringRef &segment : segments) {
        if (segment == QLatin1String(".."))
            return false;
    }
    return true;
}

QByteArray PageFolder::notFoundText(const QString &path)
{
    return QStringLiteral("Requested file %1 couldn't be found !").arg(path).toLocal8Bit();
}

QByteArray PageFolder::unreadableText(const QString &path)
{
    return QStringLiteral("Requested file %1 couldn't be open for reading !").arg(path).toLocal8Bit();
}

QString PageFolder::joinedPath(const QStringList &segments)
{
    // An empty list gives "/".
    return QLatin1Char('/') + segments.join(QLatin1Char('/'));
}

PageFolder::Reply PageFolder::serve(const QStringList &segments, const QMimeDatabase &mimeDatabase) const
{
    const QString path = joinedPath(segments);
    for (const QString &segment : segments) {
        // Joining would turn such a segment into two path levels, so it names no file.
        if (segment.contains(QLatin1Char('/')))
            return {notFoundText(path), QByteArrayLiteral("text/plain")};
    }
    return serve(path, mimeDatabase);
}

PageFolder::Reply PageFolder::serve(const QString &path, const QMimeDatabase &mimeDatabase) const
{
    const QByteArray textPlain = QByteArrayLiteral("text/plain");
    const QString file = filePath(path);
    if (!isSafePath(path) || !QFileInfo::exists(file))
        return {notFoundText(path), textPlain};

    // Symbolic links may point anywhere: compare where things really are.
    const QString root = QFileInfo(QStringLiteral("%1/%2").arg(m_appDir, m_ioPath)).canonicalFilePath();
    const QFileInfo info(file);
    const QString real = info.canonicalFilePath();
    // The added "/" keeps a sibling folder such as io2 from passing as inside io. The folder
    // itself fails too, because its real path lacks the slash.
    if (root.isEmpty() || real.isEmpty() || !real.startsWith(root + QLatin1Char('/')))
        return {notFoundText(path), textPlain};

    // Only regular files: a folder has no content, and a device or a pipe
    // could block or never end.
    const QFileInfo target(real);
    // The size is checked before reading, on the resolved target.
    if (!target.isFile() || target.size() > m_maxFileSize)
        return {unreadableText(path), textPlain};
    // The MIME type is looked up for the requested path, not for the resolved one.
    const QMimeType mime = mimeDatabase.mimeTypeForFile(file);
    QFile f(real);
    if (!f.open(QIODevice::ReadOnly))
        return {unreadableText(path), textPlain};
    // Read no more than the limit even if the file grows meanwhile.
    const QByteArray content = f.read(m_maxFileSize + 1);
    if (content.size() > m_maxFileSize)
        return {unreadableText(path), textPlain};
    return {content, mime.name().toUtf8()};
}
