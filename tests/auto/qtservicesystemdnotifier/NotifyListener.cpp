#include "NotifyListener.h"

#include <QFile>
#include <QSocketNotifier>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

NotifyListener::NotifyListener(const QString &folder)
    : m_path(folder + QStringLiteral("/notify"))
{
    m_clock.start();
    const QByteArray path = QFile::encodeName(m_path);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (size_t(path.size()) >= sizeof(address.sun_path))
        return;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return;
    }
    m_fd = fd;
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &NotifyListener::drain);
}

NotifyListener::~NotifyListener()
{
    delete m_notifier;
    if (m_fd >= 0) {
        ::close(m_fd);
        QFile::remove(m_path);
    }
}

void NotifyListener::drain()
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
        if (n < 0)
            return;  // EAGAIN: all read
        const qint64 at = m_clock.elapsed();
        // One datagram may carry several lines, one state each.
        const QList<QByteArray> lines = QByteArray(buffer, int(n)).split('\n');
        for (const QByteArray &line : lines) {
            if (!line.isEmpty())
                m_messages.append({at, line});
        }
    }
}

QList<QByteArray> NotifyListener::states() const
{
    QList<QByteArray> result;
    for (const Message &message : m_messages)
        result.append(message.state);
    return result;
}

int NotifyListener::count(const QByteArray &state) const
{
    return states().count(state);
}

QList<qint64> NotifyListener::times(const QByteArray &state) const
{
    QList<qint64> result;
    for (const Message &message : m_messages) {
        if (message.state == state)
            result.append(message.atMs);
    }
    return result;
}
