#include "LogWriter.h"

#include <QFileInfo>

#include <sys/stat.h>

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

void LogWriter::write(const QString &line)
{
    const QByteArray bytes = line.toUtf8();
    std::lock_guard<std::mutex> lock(m_mutex);

    struct stat st;
    const bool oversized = ::stat(m_nativePath.constData(), &st) == 0 && st.st_size > m_limit;
    if (!m_opened) {
        // Each run starts its log empty.
        m_opened = true;
        startEmpty();
    } else if (oversized) {
        // Keep the full file as the previous one (replacing an older
        // previous one) and go on in a fresh file at the same path: a burst
        // of noise must not erase what led up to it. Should that fail, the
        // line still goes to the stream that is open.
        std::rename(m_nativePath.constData(), m_previousPath.constData());
        startEmpty();
    }
    if (!m_file)
        return;  // no log this run: the message is dropped
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), m_file);
    std::fputc('\n', m_file);
    std::fflush(m_file);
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
    static LogWriter *writer = new LogWriter(pathStorage());
    writer->write(qFormatLogMessage(type, context, message));
}

} // namespace Log
