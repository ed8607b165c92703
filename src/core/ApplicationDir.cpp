#include "ApplicationDir.h"

#include "Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {
QString &storedPath()
{
    static QString path;
    return path;
}
} // namespace

void ApplicationDir::setFromArgv0(const char *argv0)
{
    QString program = QString::fromLocal8Bit(argv0 ? argv0 : "");
    // A bare name was found through PATH by the shell: look it up the same
    // way, or the current directory would become the home by accident.
    if (!program.isEmpty() && !program.contains(QLatin1Char('/'))) {
        const QString found = QStandardPaths::findExecutable(program);
        if (!found.isEmpty())
            program = found;
    }
    // absolutePath() keeps symlinks as they are named: the link's folder is home.
    set(QFileInfo(program).absolutePath());
}

void ApplicationDir::set(const QString &path)
{
    storedPath() = QDir::cleanPath(path);
    // The store lies in the application folder too.
    Settings::setFolder(storedPath());
}

QString ApplicationDir::path()
{
    const QString &path = storedPath();
    return path.isEmpty() ? QCoreApplication::applicationDirPath() : path;
}
