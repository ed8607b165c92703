/*
 * Helpers for the journal sink: telling whether standard error is the journal's stream, prefixing
 * each line with its syslog priority, and writing the bytes out in full.
 */
#include "JournalStream.h"

#include <cerrno>
#include <cstdlib>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

bool JournalStream::standardErrorIsJournal()
{
    const char *value = std::getenv("JOURNAL_STREAM");
    // Unset or empty means no journal; the standard error is only examined when there is a value.
    if (!value || !*value)
        return false;
    struct stat st;
    if (::fstat(STDERR_FILENO, &st) != 0)
        return false;
    return names(QByteArray(value), st.st_dev, st.st_ino);
}

bool JournalStream::names(const QByteArray &value, dev_t device, ino_t inode)
{
    const QList<QByteArray> parts = value.split(':');
    if (parts.size() != 2 || parts[0].isEmpty() || parts[1].isEmpty())
        return false;
    // Only plain digits pass, so a sign, space or other character rejects the value before
    // parsing, and a number too large for qulonglong fails in toULongLong. Example: "2049:123"
    // names device 2049, inode 123.
    for (const QByteArray &part : parts) {
        for (char c : part) {
            if (c < '0' || c > '9')
                return false;
        }
    }
    bool devOk = false, inoOk = false;
    const qulonglong dev = parts[0].toULongLong(&devOk);
    const qulonglong ino = parts[1].toULongLong(&inoOk);
    return devOk && inoOk && dev == qulonglong(device) && ino == qulonglong(inode);
}

int JournalStream::priority(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return 7;
    case QtInfoMsg:
        return 6;
    case QtWarningMsg:
        return 4;
    case QtCriticalMsg:
        return 3;
    case QtFatalMsg:
        return 2;
    }
    // A value outside the five cases is given the info priority.
    return 6;
}

QByteArray JournalStream::entry(QtMsgType type, const QByteArray &line)
{
    const QByteArray prefix = '<' + QByteArray::number(priority(type)) + '>';
    QByteArray out;
    out.reserve(line.size() + prefix.size() + 1);
    out += prefix;
    // A warning "a\nb" becomes "<4>a\n<4>b\n".
    for (char c : line) {
        out += c;
        if (c == '\n')
            out += prefix;
    }
    out += '\n';
    return out;
}

bool JournalStream::write(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    bool socket = true;
    while (left > 0) {
        ssize_t n = socket ? ::send(fd, data, size_t(left), MSG_NOSIGNAL) : ::write(fd, data, size_t(left));
        // The same bytes are tried again with write(), and every later chunk uses write() too.
        if (n < 0 && socket && errno == ENOTSOCK) {
            socket = false;  // a file or a pipe in the journal's place
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes written, or any other error, gives up and drops what is left.
        if (n <= 0)
            return false;
        data += n;
        left -= n;
    }
    return true;
}
