/*
 * Routes Qt's process-wide message handler into the one live LogCapture. The constructor publishes
 * the object under captureMutex, then installs the static handler, which appends each message's
 * text to that object's lines. The destructor puts the previous handler back before clearing the
 * pointer. Readers take the same mutex because messages can arrive from any thread.
 */
#include "LogCapture.h"

#include <mutex>

namespace TestSupport {

namespace {
// Guards `current` and its lines: messages come from every thread.
std::mutex captureMutex;
LogCapture *current = nullptr;
} // namespace

LogCapture::LogCapture()
{
    {
        std::lock_guard<std::mutex> lock(captureMutex);
        current = this;
    }
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
    std::lock_guard<std::mutex> lock(captureMutex);
    current = nullptr;
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    Q_UNUSED(context)
    {
        std::lock_guard<std::mutex> lock(captureMutex);
        if (current)
            current->m_lines.append(message);
    }
    // Fatal messages still end the process, as Qt's default handler does, but only after the text
    // has been recorded.
    if (type == QtFatalMsg)
        abort();
}

QStringList LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(captureMutex);
    return m_lines;
}

bool LogCapture::contains(const QString &text) const
{
    return count(text) > 0;
}

int LogCapture::count(const QString &text) const
{
    std::lock_guard<std::mutex> lock(captureMutex);
    int n = 0;
    for (const QString &line : m_lines)
        n += line.contains(text) ? 1 : 0;
    return n;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(captureMutex);
    m_lines.clear();
}

} // namespace TestSupport
