#include "LogWriter.h"
#include "ServiceMgr.h"
#include "ApplicationDir.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    // The folder that argv[0] names is the service's home; a symlink to the
    // binary makes the link's folder the home.
    ApplicationDir::setFromArgv0(argv[0]);
    const QString appDir = ApplicationDir::path();
    QCoreApplication::addLibraryPath(appDir);

    Log::setFilePath(QStringLiteral("%1/Service.txt").arg(appDir));
    qInstallMessageHandler(Log::messageHandler);

    ServiceMgr service(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KORVA"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("korva.site"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));
    return service.exec();
}
