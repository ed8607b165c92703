// korva-watchdog: launches the RTSP streamer processes the KORVA service asks
// for over its local IPC channel. See --help.

#include "IpcEndpoint.h"
#include "SignalQuit.h"
#include "Watchdog.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QTextStream>

#include <cstdio>

// Exit codes: 2 for a bad option, 1 when the channel cannot be opened at all, otherwise whatever
// the event loop returns once it is quit.
int main(int argc, char *argv[])
{
    // Programs are run only from beside the watchdog as it was called,
    // symlinks not resolved: a link in a site folder makes that folder home.
    // Called by bare name (found in PATH), argv[0] names no folder at all.
    const QString argv0 = QString::fromLocal8Bit(argv[0]);

    QCoreApplication app(argc, argv);
    // applicationDirPath needs the application object, so the folder is chosen only after it
    // exists. For example, "./bin/korva-watchdog" gives the absolute path of bin from the current
    // directory, while a bare "korva-watchdog" falls back to applicationDirPath.
    const QString ownDir = argv0.contains(QLatin1Char('/')) ? QFileInfo(argv0).absolutePath()
                                                            : QCoreApplication::applicationDirPath();
    QCoreApplication::setApplicationName(QStringLiteral("korva-watchdog"));
    // Prefixes every qInfo line with the program name, matching the prefix written by hand on the
    // stderr errors below.
    qSetMessagePattern(QStringLiteral("korva-watchdog: %{message}"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Launches the RTSP streamer processes of a KORVA site service.\n"
        "\n"
        "Connects to the service's IPC channel, the Unix-domain socket\n"
        "ipc://<its own folder>/ipc/<port> (port: the service's ipcPort setting), under\n"
        "the identity \"watchdog\", sends \"reset\" when it starts and \"ping\" every 5\n"
        "seconds. The folder <its own folder>/ipc is made by the service; the watchdog\n"
        "waits for it and uses it only when it belongs to the watchdog's own user and\n"
        "nobody else can reach it (mode 0700). On \"launch$program$arg...\" it runs the program with those\n"
        "arguments, keeping at most one process per key, the last argument: a launch for a\n"
        "key whose process still runs ends that process first (SIGTERM, then SIGKILL after\n"
        "3 seconds). It runs only executables that lie directly in its own folder (the one\n"
        "it was called from, symlinks not resolved), named by bare file name or by a path\n"
        "in that folder; anything else is refused. The versions the service reports\n"
        "(\"version$name$text\") are printed. The watchdog never restarts a process on its\n"
        "own; the service decides. Its children share its standard output and error, and\n"
        "get SIGTERM if the watchdog dies. On SIGTERM or SIGINT it ends its children (SIGTERM\n"
        "to all, SIGKILL to what is left 3 seconds later) and exits with code 0."));
    parser.addHelpOption();
    const QCommandLineOption portOpt(QStringLiteral("port"),
        QStringLiteral("IPC port of the service, which names its socket (default 11223)."), QStringLiteral("port"), QStringLiteral("11223"));
    const QCommandLineOption pingOpt(QStringLiteral("ping-interval"),
        QStringLiteral("Milliseconds between pings (default 5000)."), QStringLiteral("ms"), QStringLiteral("5000"));
    parser.addOptions({portOpt, pingOpt});
    // parse() rather than process() keeps control here, so an unknown option returns 2. Help is
    // handled separately just after, and showHelp exits the program.
    if (!parser.parse(QCoreApplication::arguments())) {
        QTextStream(stderr) << "korva-watchdog: " << parser.errorText() << Qt::endl;
        return 2;
    }
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);

    bool ok = false;
    const uint port = parser.value(portOpt).toUInt(&ok);
    // toUInt rejects signs and non-digits, and the range check rejects the rest. For example,
    // "70000" parses with ok true but is above 65535, so it is refused.
    if (!ok || port == 0 || port > 65535) {
        QTextStream(stderr) << "korva-watchdog: --port: not a port: " << parser.value(portOpt) << Qt::endl;
        return 2;
    }
    const int pingMs = parser.value(pingOpt).toInt(&ok);
    if (!ok || pingMs <= 0) {
        QTextStream(stderr) << "korva-watchdog: --ping-interval: not a positive number: " << parser.value(pingOpt)
                            << Qt::endl;
        return 2;
    }
    // Line buffering writes each line out as it ends, even when stdout is a pipe or a file, since
    // the children share this output.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    SignalQuit signalQuit;
    // The handler only ends the event loop. The children are ended after exec returns, so a signal
    // still leads to stopAll.
    QObject::connect(&signalQuit, &SignalQuit::signalled, &app, [](int) { QCoreApplication::quit(); });
    // Installed after the connection, so a signal arriving at once already has a receiver.
    signalQuit.install();

    const QString endpoint = IpcEndpoint::forFolder(ownDir, int(port));
    Watchdog watchdog(endpoint, ownDir);
    watchdog.setPingInterval(pingMs);
    // Waiting for the IPC folder still counts as success here. Only a channel that cannot be
    // opened at all stops the program.
    if (!watchdog.start()) {
        QTextStream(stderr) << "korva-watchdog: cannot open the IPC channel " << endpoint << Qt::endl;
        return 1;
    }
    qInfo().noquote() << QStringLiteral("Watching for the service at %1").arg(endpoint);
    const int code = app.exec();
    qInfo().noquote() << "Stopping: ending every launched process";
    // Blocks for up to the kill delay, 3 s by default, before main returns the loop's code.
    watchdog.stopAll();
    return code;
}
