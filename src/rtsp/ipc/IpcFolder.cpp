/*
 * Creates and checks the socket folder with POSIX calls. make() creates it with mode 0700 when it
 * is absent, and both make() and check() then require a real directory, not a symlink, owned by
 * the effective user and with no group or other permission bits.
 */
#include "IpcFolder.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

IpcFolder::Result IpcFolder::make(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    // A folder that already exists (EEXIST) keeps its mode; check() then refuses it when that mode
    // is wider than 0700.
    if (::mkdir(native.constData(), 0700) == 0) {
        // The umask may have taken more than the group's and others' bits.
        ::chmod(native.constData(), 0700);
    } else if (errno != EEXIST) {
        return {Status::Refused, QStringLiteral("cannot create %1: %2").arg(path, errorText(errno))};
    }
    return check(path);
}

IpcFolder::Result IpcFolder::check(const QString &path)
{
    struct stat info;
    // lstat: a symlink is not the folder, whatever it points to.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        if (errno == ENOENT)
            return {Status::Missing, QStringLiteral("%1 does not exist").arg(path)};
        return {Status::Refused, QStringLiteral("cannot look at %1: %2").arg(path, errorText(errno))};
    }
    if (!S_ISDIR(info.st_mode))
        return {Status::Refused, QStringLiteral("%1 is not a folder").arg(path)};
    // Compared with the effective user id, the one under which the socket is created.
    if (info.st_uid != ::geteuid())
        return {Status::Refused, QStringLiteral("%1 belongs to user id %2, not to this process's user id %3")
                                     .arg(path)
                                     .arg(info.st_uid)
                                     .arg(::geteuid())};
    // Example: mode 0750 has group bits set, so it is refused and reported as "0750", four octal
    // digits padded with zeros.
    if (info.st_mode & (S_IRWXG | S_IRWXO))
        return {Status::Refused, QStringLiteral("%1 can be reached by other users (mode %2; it must be 0700)")
                                     .arg(path)
                                     .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'))};
    return {Status::Ready, QString()};
}
