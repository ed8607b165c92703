// Cadmill.exe: the RTSP re-streamer of KORVA. See --help.

#include "RelayServer.h"
#include "StreamerLink.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>
#include <QHostAddress>
#include <QTextStream>

#include <gst/gst.h>

namespace {

// GLib and GStreamer warnings go the way of our own lines, with the prefix
// that names this streamer.
void forwardGLibLog(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
    if (level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO))
        return;
    qInfo().noquote() << QStringLiteral("%1: %2").arg(QString::fromUtf8(domain ? domain : "glib"),
                                                      QString::fromUtf8(message).left(500));
}

} // namespace

int main(int argc, char *argv[])
{
    gst_init(&argc, &argv);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Cadmill.exe"));
    QCoreApplication::setApplicationVersion(QStringLiteral(CADMILL_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "RTSP re-streamer of a KORVA site service.\n"
        "\n"
        "Launched by korva-watchdog with the arguments the service sends: the IPC endpoint\n"
        "and the process key, which is also the RTSP port it serves on (every IPv4 address,\n"
        "or the one --bind-address names).\n"
        "It connects under the key, sends \"reset$Cadmill$<version>\", and on \"streaming\"\n"
        "makes one mount per source received: the display name \"DVR/Stream/channel\" with\n"
        "each segment percent-encoded, e.g. rtsp://<host>:<port>/Hall/Front%20door/1.\n"
        "Sources with the same URL share one session with the camera, opened when the first\n"
        "client asks and closed 10 s after the last one leaves. The camera's RTP packets\n"
        "reach the clients as they came (no decoding); clients may use UDP or TCP.\n"
        "A camera that refuses, does not answer within 5 s or falls silent for 5 s ends its\n"
        "clients' sessions; it is tried again after 1 s, doubling to 30 s.\n"
        "One line per event on standard error; pings the service every 5 s; exits with\n"
        "code 0 on \"kill\"."));
    parser.addHelpOption();
    parser.addVersionOption();
    // The service's bindAddress, ahead of the other arguments when it is set.
    const QCommandLineOption bindAddress(QStringLiteral("bind-address"),
                                         QStringLiteral("IP address to serve RTSP on (default: every IPv4 address)."),
                                         QStringLiteral("ip"));
    parser.addOption(bindAddress);
    parser.addPositionalArgument(QStringLiteral("endpoint"), QStringLiteral("IPC endpoint of the service, e.g. ipc:///opt/korva/ipc/11223."));
    parser.addPositionalArgument(QStringLiteral("key"), QStringLiteral("Process key: the RTSP port to serve on."));
    parser.process(app);

    const QStringList args = parser.positionalArguments();
    if (args.size() != 2 || args.at(0).isEmpty() || args.at(1).isEmpty()) {
        QTextStream(stderr) << "Cadmill.exe: expected <endpoint> <key>; see --help" << Qt::endl;
        return 2;
    }
    const QString key = args.at(1);
    bool ok = false;
    const uint port = key.toUInt(&ok);
    if (!ok || port == 0 || port > 65535) {
        QTextStream(stderr) << "Cadmill.exe: the key must be a port number, got \"" << key.left(40) << "\"" << Qt::endl;
        return 2;
    }
    qSetMessagePattern(QStringLiteral("Cadmill.exe[%1]: %{message}").arg(key));
    g_log_set_default_handler(&forwardGLibLog, nullptr);

    RelayServer server{quint16(port), SourceSession::Timing()};
    if (parser.isSet(bindAddress)) {
        const QHostAddress address(parser.value(bindAddress));
        if (address.isNull()) {
            QTextStream(stderr) << "Cadmill.exe: --bind-address must be an IP address, got \""
                                << parser.value(bindAddress).left(40) << "\"" << Qt::endl;
            return 2;
        }
        server.setAddress(address.toString());
    }
    if (!server.start())
        return 1;

    StreamerLink link(args.at(0), key);
    bool configured = false;
    QObject::connect(&link, &StreamerLink::sourcesReceived, &server,
                     [&server, &configured](const QList<StreamerLink::Source> &sources) {
                         // The service sends the list once per launch; it relaunches the
                         // streamer to change it.
                         if (configured) {
                             qInfo().noquote() << "Sources already set; a second list is ignored";
                             return;
                         }
                         configured = true;
                         qInfo().noquote() << QStringLiteral("Streaming %1 source(s)").arg(sources.size());
                         server.setSources(sources);
                     });
    QObject::connect(&link, &StreamerLink::killed, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    if (!link.start()) {
        qInfo().noquote() << "Cannot open the IPC channel";
        return 1;
    }
    qInfo().noquote() << QStringLiteral("Connected to %1 as %2").arg(args.at(0), key);
    return app.exec();
}
