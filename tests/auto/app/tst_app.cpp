#include "App.h"
#include "CommandManager.h"
#include "ApplicationDir.h"
#include "Settings.h"

#include "LogCapture.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QScopeGuard>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

namespace {
// The log without the lines of the Central link's own thread, which says
// whenever the link comes up or fails (here: nobody answers), at any moment.
QStringList controllerLines(const TestSupport::LogCapture &log)
{
    QStringList lines = log.lines();
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const QString &line) { return line.startsWith("\"Central link "); }),
                lines.end());
    return lines;
}
int indexOf(const QStringList &lines, const QString &prefix, int from = 0)
{
    for (int i = from; i < lines.size(); ++i)
        if (lines[i].startsWith(prefix))
            return i;
    return -1;
}
// The reply to a plain GET from a server of this process: the event loop
// runs while it waits.
QByteArray get(quint16 port, const QByteArray &path)
{
    QTcpSocket socket;
    QByteArray reply;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { reply += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, port);
    socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    TestSupport::waitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 5000);
    return reply;
}
} // namespace

// The controller in-process, with a real plugin library in svc-plugins and
// the Central link and streamer manager pointed at unused loopback ports.
class tst_App : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        ApplicationDir::set(m_dir.path());
        QVERIFY(QDir(m_dir.path()).mkdir("svc-plugins"));
        QVERIFY(QFile::copy(RECORDER_PLUGIN, m_dir.filePath("svc-plugins/recorder.so")));
        QFile bogus(m_dir.filePath("svc-plugins/bogus.dll"));
        QVERIFY(bogus.open(QIODevice::WriteOnly));
        bogus.write("not a library");
        bogus.close();
        QFile readme(m_dir.filePath("svc-plugins/readme.txt"));
        QVERIFY(readme.open(QIODevice::WriteOnly));
        readme.close();

        QFile ini(m_dir.filePath("settings.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(QString("[General]\nserverSendPort=%1\nserverRecvPort=%2\nipcPort=%3\neventPort=%4\n")
                      .arg(TestSupport::freePort()).arg(TestSupport::freePort())
                      .arg(TestSupport::freePort()).arg(TestSupport::freePort()).toUtf8());
    }

    void pluginFolderBesideDebugOrReleaseFolder_data()
    {
        QTest::addColumn<QString>("appDir");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "/opt/korva" << "/opt/korva/svc-plugins";
        QTest::newRow("Release") << "/opt/korva/Release" << "/opt/korva/svc-plugins";
        QTest::newRow("DEBUG") << "/opt/korva/DEBUG" << "/opt/korva/svc-plugins";
        QTest::newRow("releases is not release") << "/opt/releases" << "/opt/releases/svc-plugins";
    }
    void pluginFolderBesideDebugOrReleaseFolder()
    {
        QFETCH(QString, appDir);
        QTEST(App::pluginDir(appDir), "expected");
    }

    void startRestartStopInOrder()
    {
        App app;
        TestSupport::LogCapture log;
        app.start();
        QStringList captured = controllerLines(log);
        QVERIFY(app.commandManagerObject());
        CommandManager *link = app.commandManagerObject();

        const int startLine = captured.indexOf("Service started");
        const int loadLine = captured.indexOf("void Config::load()");
        const int okLine = captured.indexOf("\"Loading recorder.so ... Ok\"");
        const int failedLine = indexOf(captured, "\"Loading bogus.dll ... Failed (");
        const int startingLine = captured.indexOf("\"Starting Recorder\"");
        QVERIFY2(startLine == 0 && loadLine > startLine && okLine > loadLine && failedLine > loadLine
                     && startingLine > okLine && startingLine > failedLine,
                 qPrintable(captured.join('\n')));
        QCOMPARE(captured.value(startingLine + 1), QString("recorder: start true"));
        QVERIFY(!captured.join('\n').contains("readme.txt"));

        // A configuration update: reload first, then the restarts; the link stays.
        log.clear();
        app.handleConfigUpdated();
        captured = controllerLines(log);
        QCOMPARE(captured.value(0), QString("void Config::load()"));
        const int restarting = captured.indexOf("\"Restarting Recorder\"");
        const int pushLine = indexOf(captured, "\"  Push: ");
        QVERIFY2(pushLine > 0 && restarting > pushLine, qPrintable(captured.join('\n')));
        QCOMPARE(captured.value(restarting + 1), QString("recorder: restart"));
        QCOMPARE(app.commandManagerObject(), link);

        log.clear();
        app.stop();
        captured = controllerLines(log);
        QCOMPARE(captured.value(0), QString("Stopping service"));
        QCOMPARE(captured.value(1), QString("\"Stopping Recorder\""));
        QCOMPARE(captured.value(2), QString("recorder: stop"));
        app.stop();  // a repeated stop is harmless
    }
    // SIGHUP's reload: both settings files read again, every component
    // restarted on them, the link to Central too; the same App goes on.
    void reloadRereadsTheSettingsAndRestartsEverything()
    {
        QSettings ini(m_dir.filePath("settings.ini"), QSettings::IniFormat);
        const QVariant oldEvents = ini.value("eventPort");
        const QVariant oldSend = ini.value("serverSendPort");
        auto restore = qScopeGuard([&] {
            ini.setValue("eventPort", oldEvents);
            ini.setValue("serverSendPort", oldSend);
            ini.sync();
            Settings::instance().cleanData();
        });

        App app;
        app.reload();  // before the start: nothing to do
        app.start();
        QPointer<CommandManager> link = app.commandManagerObject();
        QVERIFY(link);
        QVERIFY(get(quint16(oldEvents.toInt()), "/").contains("<h1>List of Layouts:</h1>"));

        const quint16 newEvents = TestSupport::freePort();
        const quint16 newSend = TestSupport::freePort();
        ini.setValue("eventPort", newEvents);
        ini.setValue("serverSendPort", newSend);
        ini.sync();
        QVERIFY(Settings::instance().insertDVR({1, "Hall", "127.0.0.1", "", ""}));

        TestSupport::LogCapture log;
        app.reload();
        const QStringList lines = controllerLines(log);
        QCOMPARE(lines.value(0), QString("Reloading settings.ini and settings.db"));
        QCOMPARE(lines.value(1), QString("void Config::load()"));
        QVERIFY(lines.contains("\"  Loaded 1 DVRs\""));
        const int sub = lines.indexOf(QString("\"  Sub: tcp://127.0.0.1:%1\"").arg(newSend));
        const int restarting = lines.indexOf("\"Restarting Recorder\"");
        const int events = lines.indexOf(QString("\"HttpEvents started on port %1\"").arg(newEvents));
        QVERIFY2(sub > 1 && restarting > sub && events > restarting, qPrintable(lines.join('\n')));
        // The old link went; a new one reads the new address.
        QVERIFY(!link);
        QVERIFY(app.commandManagerObject());
        QVERIFY(get(newEvents, "/").contains("<h1>List of Layouts:</h1>"));
        QCOMPARE(get(quint16(oldEvents.toInt()), "/"), QByteArray());
        app.stop();
        log.clear();
        app.reload();  // after the stop: nothing either
        QCOMPARE(controllerLines(log), QStringList());
    }

    // A pushed video port on the events port is skipped with a word, and the
    // events server keeps its port; whatever the events server cannot do is
    // logged.
    void portClashAndEventsErrorsAreLogged()
    {
        const quint16 eventPort =
            quint16(QSettings(m_dir.filePath("settings.ini"), QSettings::IniFormat).value("eventPort").toInt());
        Settings &settings = Settings::instance();
        QVERIFY(settings.insertDVR({1, "Hall", "127.0.0.1", "", ""}));
        QVERIFY(settings.insertStream({1, "Lobby", 1, 80, int(eventPort), {1}, 0, 0}));
        auto cleanup = qScopeGuard([&] { settings.cleanData(); });

        {
            App app;
            TestSupport::LogCapture log;
            app.start();
            QVERIFY2(log.lines().contains(QString("\"VideoServer error: Video port %1 is the events port: not opened\"")
                                              .arg(eventPort)),
                     qPrintable(log.lines().join('\n')));
            QVERIFY(log.lines().contains(QString("\"HttpEvents started on port %1\"").arg(eventPort)));
            QVERIFY(!log.contains("VideoServer started on port"));
            // The IO routes answer there, not the video index.
            const QByteArray reply = get(eventPort, "/");
            QVERIFY2(reply.contains("<h1>List of Layouts:</h1>"), reply.constData());
            app.stop();
        }

        // Someone else holds the events port: the service says so.
        QTcpServer squatter;
        QVERIFY(squatter.listen(QHostAddress::Any, eventPort));
        App app;
        TestSupport::LogCapture log;
        app.start();
        const QString taken = QString("\"HttpEvents error: Port %1 cannot be bound (The bound address is already in use); "
                                      "trying again every 5 s\"").arg(eventPort);
        QVERIFY2(log.lines().contains(taken), qPrintable(log.lines().join('\n')));
        QVERIFY(!log.contains("HttpEvents started"));
        app.stop();
    }
};

QTEST_GUILESS_MAIN(tst_App)
#include "tst_app.moc"
