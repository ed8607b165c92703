/*
 * Runs promtool check metrics as a child process and feeds it the text on stdin, closing stdin so
 * it reads to the end. Its merged output becomes the report, and only a normal exit with code 0
 * within 30 seconds counts as success.
 */
#include "Promtool.h"

#include <QProcess>
#include <QStandardPaths>

namespace Promtool {

bool available()
{
    return !QStandardPaths::findExecutable(QStringLiteral("promtool")).isEmpty();
}

bool check(const QByteArray &text, QString *report)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("promtool"), {QStringLiteral("check"), QStringLiteral("metrics")});
    if (!process.waitForStarted(10000)) {
        *report = QStringLiteral("promtool did not start: %1").arg(process.errorString());
        return false;
    }
    process.write(text);
    process.closeWriteChannel();
    const bool finished = process.waitForFinished(30000);
    *report = QString::fromUtf8(process.readAll());
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace Promtool
