/*
 * Locates the service key under the application folder and checks the folder before handing the
 * file to CurveKeyFile::loadOrCreate.
 */
#include "ServiceKey.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

QString ServiceKey::folderPath(const QString &appDir)
{
    return QDir(appDir).filePath(QStringLiteral("keys"));
}

QString ServiceKey::filePath(const QString &appDir)
{
    return QDir(folderPath(appDir)).filePath(QStringLiteral("service.key"));
}

bool ServiceKey::load(const QString &appDir, CurveKeyPair *pair, QString *error)
{
    const QString folder = folderPath(appDir);
    const QByteArray name = QFile::encodeName(folder);
    // An existing folder is accepted here, because its kind, owner and mode are checked next; the
    // 0700 asked for may still be narrowed by the umask.
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
        *error = QStringLiteral("can't make %1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    struct stat st;
    // lstat rather than stat, so a symbolic link in place of the folder is refused as not a
    // folder.
    if (::lstat(name.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = QStringLiteral("%1 is not a folder").arg(folder);
        return false;
    }
    // Compared with the effective user, the one that owns what mkdir and the key file creation
    // make.
    if (st.st_uid != ::geteuid()) {
        *error = QStringLiteral("%1 is owned by another user (uid %2), refused").arg(folder).arg(st.st_uid);
        return false;
    }
    // Any group or other bit fails; for example 0750 is refused and printed as mode 0750.
    if (st.st_mode & 077) {
        *error = QStringLiteral("%1 is open to other users (mode 0%2), refused: chmod 700 it")
                     .arg(folder)
                     .arg(st.st_mode & 07777, 3, 8, QLatin1Char('0'));
        return false;
    }
    return CurveKeyFile::loadOrCreate(filePath(appDir), pair, error);
}
