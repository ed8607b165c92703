#include "ApplicationDir.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {
QString &storedPath()
{
    static QString path;
    return path;
}
} // namespace

void ApplicationDir::setFromArgv0(const char *argv0)
{
    const QString program = QString::fromLocal8Bit(argv0 ? argv0 : "");
    // absolutePath() keeps symlinks as they are named: the link's folder is home.
    set(QFileInfo(program).absolutePath());
}

void ApplicationDir::set(const QString &path)
{
    storedPath() = QDir::cleanPath(path);
}

QString ApplicationDir::path()
{
    const QString &path = storedPath();
    return path.isEmpty() ? QCoreApplication::applicationDirPath() : path;
}
