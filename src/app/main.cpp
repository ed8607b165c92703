#include "LogWriter.h"
#include "ServiceMgr.h"
#include "ApplicationDir.h"
#include "InstanceLock.h"
#include "ServiceKey.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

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

const char helpText[] =
    "Usage: korva-service [--help] [--version] [--public-key]\n"
    "\n"
    "KORVA site service: registers with Central, keeps the site configuration it\n"
    "receives, serves the DVRs' live pictures (MJPEG) and IO pages over HTTP and keeps\n"
    "one RTSP streamer per output port running through korva-watchdog.\n"
    "\n"
    "Runs in the foreground under a supervisor (systemd): SIGTERM or SIGINT stops it,\n"
    "SIGHUP reloads. The folder that holds the executable (or a symlink to it) is its\n"
    "home: Service.txt (the log; the previous run's is kept as Service.txt.1),\n"
    "settings.ini, settings.db, the IO page folder and svc-plugins/ are found there.\n"
    "When the standard error is systemd's journal (JOURNAL_STREAM), the log goes there\n"
    "too.\n"
    "\n"
    "  -h, --help        print this text and exit\n"
    "      --version     print the version and exit\n"
    "      --public-key  print this service's CURVE public key for Central (the key\n"
    "                    pair is made in keys/service.key the first time) and exit\n"
    "\n"
    "They touch nothing else in the home. Any other argument is logged and ignored.\n";

// --help and --version answer on the standard output and end the process
// before anything touches the home: no log, no database, no registration
// with Central. Returns the exit code, or -1 to go on starting.
int answerInformationOption(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(helpText, stdout);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs("korva-service " KORVA_VERSION "\n", stdout);
            return 0;
        }
    }
    return -1;
}

// --public-key: prints the service's CURVE public key for Central (making
// the pair the first time) and touches nothing else: no log, no store.
int printPublicKey(const QString &appDir)
{
    CurveKeyPair pair;
    QString error;
    if (!ServiceKey::load(appDir, &pair, &error)) {
        std::fprintf(stderr, "korva-service: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    std::printf("%s\n", pair.publicKey.constData());
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    const int answered = answerInformationOption(argc, argv);
    if (answered >= 0)
        return answered;

    raiseOpenFileLimit();

    // The folder that argv[0] names is the service's home; a symlink to the
    // binary makes the link's folder the home.
    ApplicationDir::setFromArgv0(argv[0]);
    const QString appDir = ApplicationDir::path();
    if (argc == 2 && std::strcmp(argv[1], "--public-key") == 0)
        return printPublicKey(appDir);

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
    QCoreApplication::setApplicationVersion(QStringLiteral(KORVA_VERSION));
    return service.exec();
}
