#pragma once

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <mutex>

// Appends one line per message to a file. The file of an earlier run, and a
// file grown beyond the size limit, become the previous file (path + ".1",
// replacing an older one) and the writer goes on into a fresh one. Each line
// can also go to a mirror, the journal's stream, with its priority.
// Thread-safe: one mutex makes check, discard, write and flush one critical
// section.
class LogWriter
{
public:
    static constexpr qint64 DefaultLimit = 3145728;  // 3 MiB

    explicit LogWriter(const QString &path, qint64 limit = DefaultLimit);
    ~LogWriter();

    void write(const QString &line, QtMsgType type = QtDebugMsg);
    QString path() const { return m_path; }
    // A descriptor (the journal's stream) that gets every line too, or -1.
    void setMirror(int fd);

    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;

private:
    bool startEmpty();
    void keepPrevious();

    QString m_path;
    QByteArray m_nativePath;
    QByteArray m_previousPath;
    qint64 m_limit;
    std::mutex m_mutex;
    std::FILE *m_file = nullptr;
    bool m_opened = false;
    int m_mirror = -1;
};

// The process-wide log: every message of every component ends up as one
// line in Service.txt beside the executable, and in the journal when the
// standard error is the journal's stream.
namespace Log {
void setFilePath(const QString &path);
QString filePath();
void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);
} // namespace Log
