#include "LogWriter.h"
#include "ServiceMgr.h"
#include "ApplicationDir.h"
#include "InstanceLock.h"

#include <QCoreApplication>

#include <cstdio>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

namespace {

// Every viewer of a video port holds a socket: take all the descriptors the
// system grants, not the small default share.
void raiseOpenFileLimit()
{
#ifdef Q_OS_UNIX
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
#endif
}

} // namespace

int main(int argc, char *argv[])
{
    raiseOpenFileLimit();

    // The folder that argv[0] names is the service's home; a symlink to the
    // binary makes the link's folder the home.
    ApplicationDir::setFromArgv0(argv[0]);
    const QString appDir = ApplicationDir::path();

    // One service per folder, before anything in it is opened: a second one
    // would truncate the running one's log and share its store and its id.
    InstanceLock lock(appDir);
    if (!lock.acquire()) {
        std::fprintf(stderr, "korva-service: %s\n", qPrintable(lock.errorString()));
        return 1;
    }
    QCoreApplication::addLibraryPath(appDir);

    Log::setFilePath(QStringLiteral("%1/Service.txt").arg(appDir));
    qInstallMessageHandler(Log::messageHandler);

    ServiceMgr service(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KORVA"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("korva.site"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));
    return service.exec();
}
