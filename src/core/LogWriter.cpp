#include "LogWriter.h"

#include "JournalStream.h"

#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

LogWriter::LogWriter(const QString &path, qint64 limit)
    : m_path(path), m_nativePath(path.toUtf8()), m_previousPath((path + QStringLiteral(".1")).toUtf8()),
      m_limit(limit)
{
}

LogWriter::~LogWriter()
{
    if (m_file)
        std::fclose(m_file);
}

bool LogWriter::startEmpty()
{
    std::FILE *truncated = std::fopen(m_nativePath.constData(), "wb");
    if (!truncated)
        return false;
    std::fclose(truncated);
    // Append mode: every line lands at the end of the file as it is on disk.
    std::FILE *file = std::fopen(m_nativePath.constData(), "ab");
    if (!file)
        return false;
    if (m_file)
        std::fclose(m_file);
    m_file = file;
    return true;
}

void LogWriter::keepPrevious()
{
    // Should the rename fail (a read-only folder), the file is emptied
    // instead and the log still goes on.
    std::rename(m_nativePath.constData(), m_previousPath.constData());
}

void LogWriter::setMirror(int fd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mirror = fd;
}

void LogWriter::write(const QString &line, QtMsgType type)
{
    const QByteArray bytes = line.toUtf8();
    std::lock_guard<std::mutex> lock(m_mutex);

    struct stat st;
    const bool exists = ::stat(m_nativePath.constData(), &st) == 0;
    if (!m_opened) {
        // Each run starts its log empty; the log of the run before, which
        // may tell why it crashed, is kept as the previous file (an empty
        // one does not replace an older previous one).
        m_opened = true;
        if (exists && st.st_size > 0)
            keepPrevious();
        startEmpty();
    } else if (exists && st.st_size > m_limit) {
        // Keep the full file as the previous one (replacing an older
        // previous one) and go on in a fresh file at the same path: a burst
        // of noise must not erase what led up to it. Should that fail, the
        // line still goes to the stream that is open.
        keepPrevious();
        startEmpty();
    }
    if (m_file) {
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), m_file);
        std::fputc('\n', m_file);
        std::fflush(m_file);
    }  // else no log file this run: only the mirror gets the message
    if (m_mirror >= 0)
        JournalStream::write(m_mirror, JournalStream::entry(type, bytes));
}

namespace Log {

namespace {
QString &pathStorage()
{
    static QString path;
    return path;
}
} // namespace

void setFilePath(const QString &path)
{
    pathStorage() = path;
}

QString filePath()
{
    return pathStorage();
}

void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Created on the first message and never destroyed: messages logged by
    // other static objects' destructors at exit still find it alive.
    static LogWriter *writer = [] {
        auto *log = new LogWriter(pathStorage());
        if (JournalStream::standardErrorIsJournal())
            log->setMirror(STDERR_FILENO);
        return log;
    }();
    writer->write(qFormatLogMessage(type, context, message), type);
}

} // namespace Log
