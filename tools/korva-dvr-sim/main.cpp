// korva-dvr-sim: one simulated DVR / IP camera on 127.0.0.1 (snapshots,
// alarm page, fault modes). See --help.

#include "OffscreenPlatform.h"
#include "SimCommandLine.h"
#include "SimRtspServer.h"
#include "SimServer.h"

#include <QGuiApplication>
#include <QTextStream>

#include <cstdio>
#include <memory>

#include <gst/gst.h>

int main(int argc, char *argv[])
{
    // Pictures are drawn off screen; no display is needed or wanted.
    OffscreenPlatform::selectIfUnset();
    // gst_init comes first so it can take its own options out of argc/argv before Qt parses what
    // is left.
    gst_init(&argc, &argv);
    QGuiApplication app(argc, argv);
    OffscreenPlatform::retainScreen();
    QCoreApplication::setApplicationName(QStringLiteral("korva-dvr-sim"));
    qSetMessagePattern(QStringLiteral("korva-dvr-sim: %{message}"));

    SimCommandLine commandLine;
    SimConfig config;
    QString error;
    // The exit codes differ by cause: 0 after help, 2 for a bad command line, 1 when a port cannot
    // be opened.
    switch (commandLine.parse(QCoreApplication::arguments(), &config, &error)) {
    case SimCommandLine::Result::Help:
        QTextStream(stdout) << commandLine.helpText();
        return 0;
    case SimCommandLine::Result::Error:
        QTextStream(stderr) << "korva-dvr-sim: " << error << Qt::endl;
        return 2;
    case SimCommandLine::Result::Ok:
        break;
    }

    SimServer server(config);
    if (!server.listen()) {
        QTextStream(stderr) << "korva-dvr-sim: cannot listen on 127.0.0.1:" << config.port << ": "
                            << server.errorString() << Qt::endl;
        return 1;
    }
    // Line buffering makes each listening line reach a reading pipe as soon as it is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Declared after server, rtsp is destroyed first, while the simulator it points to still
    // exists.
    std::unique_ptr<SimRtspServer> rtsp;
    // A negative rtspPort turns RTSP off. Port 0 asks for any free port, and the port printed
    // below is the one actually bound.
    if (config.rtspPort >= 0) {
        rtsp = std::make_unique<SimRtspServer>(server.simulator());
        if (!rtsp->listen(quint16(config.rtspPort))) {
            QTextStream(stderr) << "korva-dvr-sim: cannot listen for RTSP on 127.0.0.1:" << config.rtspPort << Qt::endl;
            return 1;
        }
        std::printf("korva-dvr-sim RTSP on 127.0.0.1:%u\n", unsigned(rtsp->port()));
    }
    std::printf("korva-dvr-sim listening on 127.0.0.1:%u\n", unsigned(server.port()));
    // Qt's event loop also runs GLib's default context, which the RTSP server relies on.
    return app.exec();
}
