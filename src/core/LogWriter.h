#pragma once

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <mutex>

// Appends one line per message to a file. A file grown beyond the size
// limit becomes the previous file (path + ".1", replacing an older one) and
// the writer goes on into a fresh one. Thread-safe:
// one mutex makes check, discard, write and flush one critical section.
class LogWriter
{
public:
    static constexpr qint64 DefaultLimit = 3145728;  // 3 MiB

    explicit LogWriter(const QString &path, qint64 limit = DefaultLimit);
    ~LogWriter();

    void write(const QString &line);
    QString path() const { return m_path; }

    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;

private:
    bool startEmpty();

    QString m_path;
    QByteArray m_nativePath;
    QByteArray m_previousPath;
    qint64 m_limit;
    std::mutex m_mutex;
    std::FILE *m_file = nullptr;
    bool m_opened = false;
};

// The process-wide log: every message of every component ends up as one
// line in Service.txt beside the executable.
namespace Log {
void setFilePath(const QString &path);
QString filePath();
void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);
} // namespace Log
