// korva-dvr-sim: one simulated DVR / IP camera on 127.0.0.1 (snapshots,
// alarm page, fault modes). See --help.

#include "SimCommandLine.h"
#include "SimServer.h"

#include <QGuiApplication>
#include <QTextStream>

#include <cstdio>

int main(int argc, char *argv[])
{
    // Pictures are drawn off screen; no display is needed or wanted.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korva-dvr-sim"));
    qSetMessagePattern(QStringLiteral("korva-dvr-sim: %{message}"));

    SimCommandLine commandLine;
    SimConfig config;
    QString error;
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
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("korva-dvr-sim listening on 127.0.0.1:%u\n", unsigned(server.port()));
    return app.exec();
}
