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

namespace {

bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

} // namespace

QString LaunchRequest::resolveProgram(const QString &program, const QString &ownDir, const QString &pathEnv)
{
    if (program.isEmpty())
        return QString();
    if (program.contains(QLatin1Char('/')))
        return isExecutableFile(program) ? program : QString();

    if (!ownDir.isEmpty()) {
        const QString beside = QDir(ownDir).filePath(program);
        if (isExecutableFile(beside))
            return beside;
    }
    for (const QString &folder : pathEnv.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QString candidate = QDir(folder).filePath(program);
        if (isExecutableFile(candidate))
            return candidate;
    }
    return QString();
}
