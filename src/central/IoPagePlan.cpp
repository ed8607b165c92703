/*
 * Checks a GENERATE_IO request against the known IO and DVR records and, when it passes, yields
 * the page text and its two target paths; each refusal is a plan with ok false and only the log
 * line set.
 */
#include "IoPagePlan.h"

namespace {

IoPagePlan refuse(const QString &line)
{
    IoPagePlan plan;
    plan.refusal = line;
    return plan;
}

} // namespace

IoPagePlan IoPagePlan::make(const QStringList &args, const QMap<int, IOInfo> &ios,
                            const QMap<int, DVRInfo> &dvrs, const QString &appDir,
                            const QString &ioPath)
{
    if (args.size() != 2)
        return refuse(QStringLiteral("Incorrect parameter of GENERATE_IO cmd"));

    // Since toInt gives 0 for text that is not a number, such an argument is refused unless an IO
    // with id 0 exists.
    const int ioId = args.at(0).toInt();  // not a number: 0
    const auto io = ios.constFind(ioId);
    if (io == ios.cend())
        return refuse(QStringLiteral("GENERATE_IO - ioId invalid: %1").arg(ioId));
    const auto dvr = dvrs.constFind(io->dvrId);
    if (dvr == dvrs.cend())
        return refuse(QStringLiteral("GENERATE_IO - dvrId invalid: %1").arg(io->dvrId));
    // Both names become a path segment below, so each must pass before any path is built.
    for (const QString &name : {dvr->name, io->name}) {
        if (!isSafeName(name))
            return refuse(QStringLiteral("GENERATE_IO - invalid name: %1").arg(name));
    }

    IoPagePlan plan;
    plan.ok = true;
    plan.content = args.at(1);
    const QString folder = QStringLiteral("%1/%2").arg(appDir, ioPath);
    const QString page = QStringLiteral("%1/%2/%3.html");
    // For example IO 5 named Door on DVR D1 gives <appDir>/<ioPath>/D1/5.html and
    // <appDir>/<ioPath>/D1/Door.html.
    plan.paths << page.arg(folder, dvr->name, QString::number(ioId))
               << page.arg(folder, dvr->name, io->name);
    return plan;
}

bool IoPagePlan::isSafeName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() == 0)
            return false;
    }
    return true;
}
