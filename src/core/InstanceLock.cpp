#include "InstanceLock.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

InstanceLock::InstanceLock(const QString &appDir)
    : m_appDir(appDir)
{
}

InstanceLock::~InstanceLock()
{
    if (m_fd >= 0)
        ::close(m_fd);  // lets go of the lock
}

int InstanceLock::open()
{
    const QString path = m_appDir + QLatin1Char('/') + fileName();
    const QByteArray file = QFile::encodeName(path);
    m_lockedPath = path;
    // O_NOFOLLOW: a symlink planted under the name is not followed.
    int fd = ::open(file.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    if (errno != EACCES && errno != EROFS && errno != EPERM)
        return -1;
    fd = ::open(file.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    // A home nobody may write to, and no lock file: lock the folder itself.
    m_lockedPath = m_appDir;
    return ::open(QFile::encodeName(m_appDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool InstanceLock::acquire()
{
    if (m_held)
        return true;
    m_error.clear();
    if (m_fd < 0) {
        m_fd = open();
        if (m_fd < 0) {
            m_error = QStringLiteral("cannot open %1: %2").arg(m_lockedPath, errorText(errno));
            return false;
        }
    }
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            m_error = QStringLiteral("cannot lock %1: %2").arg(m_lockedPath, errorText(errno));
            return false;
        }
        // The holder wrote its pid there; read, never write, what is not ours.
        QString holder;
        char text[24] = {};
        const ssize_t n = ::pread(m_fd, text, sizeof(text) - 1, 0);
        const long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
        if (pid > 0)
            holder = QStringLiteral(" (pid %1)").arg(pid);
        m_error = QStringLiteral("another korva-service%1 runs in %2: it holds %3")
                      .arg(holder, m_appDir, m_lockedPath);
        return false;
    }
    m_held = true;
    struct stat info;
    if (::fstat(m_fd, &info) == 0 && S_ISREG(info.st_mode)) {
        // Ours now: only this user may open it (and so hold it), and it
        // names the holder for the next one that tries.
        if ((info.st_mode & 077) && info.st_uid == ::geteuid())
            ::fchmod(m_fd, 0600);
        const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
        if (::ftruncate(m_fd, 0) == 0) {
            [[maybe_unused]] ssize_t written = ::pwrite(m_fd, pid.constData(), size_t(pid.size()), 0);
        }
    }
    return true;
}
