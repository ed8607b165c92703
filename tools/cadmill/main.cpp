// Cadmill.exe: the stand-in RTSP streamer of KORVA. See --help.

#include "Streamer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Cadmill.exe"));
    QCoreApplication::setApplicationVersion(QStringLiteral(CADMILL_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Stand-in for the RTSP re-streamer of a KORVA site service. It is NOT a re-streamer:\n"
        "it serves no video and opens no output port. It speaks the streamer's side of the\n"
        "service's IPC protocol so the supervision can be run and tested end to end.\n"
        "\n"
        "Launched by korva-watchdog with the arguments the service sends: the IPC endpoint\n"
        "and the process key (the stream's output port). It connects under the key, sends\n"
        "\"reset$Cadmill$<version>\", collects its \"url\" messages, and on \"streaming\"\n"
        "prints its sources with passwords masked and checks each with an RTSP OPTIONS\n"
        "request over TCP, printing whether it is reachable. It pings every 5 seconds and\n"
        "exits with code 0 on \"kill\"."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("endpoint"), QStringLiteral("IPC endpoint of the service, e.g. ipc:///opt/korva/ipc/11223."));
    parser.addPositionalArgument(QStringLiteral("key"), QStringLiteral("Process key: the stream's output port."));
    parser.process(app);

    const QStringList args = parser.positionalArguments();
    if (args.size() != 2 || args.at(0).isEmpty() || args.at(1).isEmpty()) {
        QTextStream(stderr) << "Cadmill.exe: expected <endpoint> <key>; see --help" << Qt::endl;
        return 2;
    }
    const QString key = args.at(1);
    qSetMessagePattern(QStringLiteral("Cadmill.exe[%1]: %{message}").arg(key));

    Streamer streamer(args.at(0), key);
    QObject::connect(&streamer, &Streamer::killed, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    if (!streamer.start()) {
        qInfo().noquote() << "Cannot open the IPC channel";
        return 1;
    }
    qInfo().noquote() << QStringLiteral("Connected to %1 as %2").arg(args.at(0), key);
    return app.exec();
}
