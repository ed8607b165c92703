#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace TestSupport {

// Collects every debug message of the process (from any thread) while it
// lives, as the service's log would write them. One at a time.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();

    QStringList lines() const;
    bool contains(const QString &text) const;
    int count(const QString &text) const;
    void clear();

    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message);

    QStringList m_lines;  // guarded by the handler's mutex
    QtMessageHandler m_previous = nullptr;
};

} // namespace TestSupport
