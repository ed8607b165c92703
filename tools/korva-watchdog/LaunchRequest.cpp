#include "LaunchRequest.h"

#include <QDir>
#include <QFileInfo>

std::optional<LaunchRequest> LaunchRequest::fromFields(const QStringList &fields)
{
    if (fields.isEmpty() || fields.first().isEmpty())
        return std::nullopt;
    LaunchRequest request;
    request.program = fields.first();
    request.args = fields.mid(1);
    request.key = request.args.isEmpty() ? request.program : request.args.last();
    return request;
}

QString LaunchRequest::programInFolder(const QString &program, const QString &ownDir)
{
    if (program.isEmpty() || ownDir.isEmpty() || !QDir::isAbsolutePath(ownDir))
        return QString();
    for (const QChar c : program) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return QString();
    }
    if (program.split(QLatin1Char('/')).contains(QLatin1String("..")))
        return QString();

    const int slash = program.lastIndexOf(QLatin1Char('/'));
    const QString name = program.mid(slash + 1);
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')))
        return QString();

    const QString folder = QDir::cleanPath(ownDir);
    if (slash >= 0) {
        // The folder must be the watchdog's own, written the same way: the
        // service names it exactly as both programs were called.
        const QString given = slash == 0 ? QStringLiteral("/") : program.left(slash);
        if (given != folder)
            return QString();
    }
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

QString LaunchRequest::resolveProgram(const QString &program, const QString &ownDir)
{
    const QString path = programInFolder(program, ownDir);
    if (path.isEmpty())
        return QString();
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable() ? path : QString();
}
