/*
 * Drives the built korva-service end to end from a temporary application folder, one Qt Test slot
 * per behaviour. Each test writes a settings.ini whose ports are free loopback ports, starts the
 * service through ServiceProcess, waits for known lines in its Service.txt log, then checks files,
 * exit codes and sockets before stopping it with a signal. The slots cover start and stop by
 * SIGTERM and SIGINT, log rotation, the copy of the log on the journal's stream, the information
 * options, a busy events port, the single-instance lock, reloading on SIGHUP, and a damaged store
 * or a read-only folder.
 */
#include "Settings.h"
#include "TestSupport.h"

#include <QElapsedTimer>
#include <QDir>
#include <QDateTime>
#include <QFile>
#include <QTcpServer>
#include <QHostInfo>
#include <QFileInfo>
#include <QTcpSocket>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using namespace TestSupport;

// The real korva-service, started from a temporary application folder.
class tst_E2eService : public QObject
{
    Q_OBJECT

    static QVariantMap quietIni()
    {
        // Unused loopback ports: nothing answers, nothing else is disturbed.
        return {{"serverSendPort", freePort()}, {"serverRecvPort", freePort()},
                {"ipcPort", freePort()}, {"eventPort", freePort()}};
    }

private slots:
    void startsCreatesItsFilesAndStopsWithZero_data()
    {
        QTest::addColumn<int>("signo");
        // Both rows must end with exit code 0, so either signal counts as an orderly stop.
        QTest::newRow("SIGTERM from the supervisor") << int(SIGTERM);
        QTest::newRow("SIGINT from Ctrl-C") << int(SIGINT);
    }
    void startsCreatesItsFilesAndStopsWithZero()
    {
        QFETCH(int, signo);
        AppDir dir;
        QVERIFY(dir.isValid());
        dir.writeIni(quietIni());
        ServiceProcess service(dir);
        QVERIFY(service.start());
        // The file and log checks below run only once the Push address line has been logged.
        QVERIFY(service.waitForLog("\"  Push: tcp://"));
        QVERIFY(QFile::exists(dir.filePath("settings.db")));
        QVERIFY(QFile::exists(dir.filePath("settings.ini")));
        const QStringList lines = dir.logLines();
        // The first three log lines are fixed: the argument list (empty here), the backend, then
        // the start message; value() gives an empty string on a shorter log, so a short log fails
        // the comparison instead of going out of range.
        QCOMPARE(lines.value(0), QString("Args:  ()"));
        QCOMPARE(lines.value(1), QString("Backend:  \"standard\""));
        QCOMPARE(lines.value(2), QString("Service started"));
        QVERIFY(lines.contains("\"  Loaded 0 DVRs\""));

        // The clock starts just before the signal is sent, so it measures the stop alone.
        QElapsedTimer clock;
        clock.start();
        // The row's signal is passed with a 10000 ms limit, and the resulting exit code must be 0.
        QCOMPARE(service.terminate(10000, signo), 0);
        // The stop must take at least 1000 ms; the measured time is printed when it is shorter.
        QVERIFY2(clock.elapsed() >= 1000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(dir.logLines().contains("Stopping service"));
    }

    void secondRunStartsAFreshLog()
    {
        AppDir dir;
        dir.writeIni(quietIni());
        // A 25-byte Service.txt from an earlier run is planted before the first start.
        QFile old(dir.filePath("Service.txt"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("a line of an earlier run\n");
        old.close();
        ServiceProcess service(dir);
        QVERIFY(service.start());
        QVERIFY(service.waitForLog("Service started"));
        // The new run's log must not carry on from the planted one.
        QVERIFY(!dir.log().contains("earlier run"));
        QCOMPARE(service.terminate(), 0);
        // The earlier run's log survives the restart as the previous one.
        QFile previous(dir.filePath("Service.txt.1"));
        QVERIFY(previous.open(QIODevice::ReadOnly));
        QCOMPARE(previous.readAll(), QByteArray("a line of an earlier run\n"));
        previous.close();

        // And the run just ended becomes the previous one of the next.
        ServiceProcess next(dir);
        QVERIFY(next.start());
        // The next start moves the finished run's log into Service.txt.1; waiting until that file
        // is over 30 bytes tells the rotated log apart from the 25-byte line it held before.
        QVERIFY(waitUntil([&] { return QFile(previous.fileName()).size() > 30; }));
        QVERIFY(next.waitForLog("Service started"));
        QCOMPARE(next.terminate(), 0);
        QVERIFY(previous.open(QIODevice::ReadOnly));
        const QByteArray kept = previous.readAll();
        // The rotated file holds the whole second run, from its first line to its stop line.
        QVERIFY(kept.startsWith("Args:  ()\n"));
        QVERIFY(kept.contains("\nStopping service\n"));
    }

    void logGoesToTheJournalToo_data()
    {
        QTest::addColumn<bool>("named");
        QTest::newRow("standard error is the journal") << true;
        QTest::newRow("the variable names another stream") << false;
    }
    void logGoesToTheJournalToo()
    {
        // The journal's stream stands in as a file: JOURNAL_STREAM names it
        // by device and inode as systemd does.
        QFETCH(bool, named);
        AppDir dir;
        dir.writeIni(quietIni());
        const QString stderrPath = dir.filePath("stderr.txt");
        QFile(stderrPath).open(QIODevice::WriteOnly);
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(stderrPath).constData(), &st), 0);
        // Without a name the inode is off by one, so JOURNAL_STREAM points at a stream other than
        // the file that standard error goes to.
        const qulonglong inode = qulonglong(st.st_ino) + (named ? 0 : 1);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("JOURNAL_STREAM", QString("%1:%2").arg(qulonglong(st.st_dev)).arg(inode));

        ServiceProcess service(dir);
        // The variable reaches only this process, not the test's own environment.
        service.process().setProcessEnvironment(env);
        service.process().setProcessChannelMode(QProcess::SeparateChannels);
        service.process().setStandardOutputFile(QProcess::nullDevice());
        // Standard error is the very file whose device and inode the variable names.
        service.process().setStandardErrorFile(stderrPath);
        QVERIFY(service.start());
        QVERIFY(service.waitForLog("\"  Push: tcp://"));
        QCOMPARE(service.terminate(), 0);

        QFile err(stderrPath);
        QVERIFY(err.open(QIODevice::ReadOnly));
        const QByteArray journal = err.readAll();
        if (!named) {
            // When the variable names another stream, nothing at all may reach standard error.
            QCOMPARE(journal, QByteArray());
            return;
        }
        // Line for line the log, each with its priority.
        QStringList expected;
        for (const QString &line : dir.logLines())
            expected << "<7>" + line;
        QStringList lines = QString::fromUtf8(journal).split('\n');
        // Output that ends in a newline splits into a trailing empty string; taking it off also
        // checks that the last line was complete.
        QCOMPARE(lines.takeLast(), QString());
        QCOMPARE(lines, expected);
        QVERIFY(lines.contains("<7>Service started"));
    }

    void informationOptionsLeaveTheHomeUntouched_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("firstLine");
        const QString usage = "Usage: korva-service [--help] [--version] [--public-key]";
        // KORVA_VERSION is a string literal joined to the program name at compile time.
        const QString version = "korva-service " KORVA_VERSION;
        QTest::newRow("--help") << QStringList{"--help"} << usage;
        QTest::newRow("-h") << QStringList{"-h"} << usage;
        QTest::newRow("--version") << QStringList{"--version"} << version;
        // --help wins over --version in either order, and unknown words such as start or -x do not
        // keep an information option from being answered.
        QTest::newRow("--help among others") << QStringList{"start", "--version", "--help"} << usage;
        QTest::newRow("--version after another") << QStringList{"-x", "--version"} << version;
    }
    void informationOptionsLeaveTheHomeUntouched()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, firstLine);
        AppDir dir;
        QVERIFY(dir.isValid());
        // A fresh folder holds only the program; hidden entries are listed too, so a dot file left
        // by the run would also show.
        const QStringList before = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        QCOMPARE(before, QStringList{"korva-service"});

        QProcess process;
        process.setWorkingDirectory(dir.path());
        process.start(dir.programPath(), args);
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        // Only the first line of the output is compared; the rest may vary.
        QCOMPARE(out.split('\n').value(0), firstLine);
        QVERIFY(out.endsWith('\n'));
        // Information options write nothing on standard error.
        QCOMPARE(process.readAllStandardError(), QByteArray());
        // No log, no settings, no database: the folder is as it was.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before);
    }

    void otherArgumentsAreLoggedAndAccepted()
    {
        AppDir dir;
        dir.writeIni(quietIni());
        ServiceProcess service(dir, {"-v", "--helpful", "run"});
        QVERIFY(service.start());
        QVERIFY(service.waitForLog("Service started"));
        // The arguments are logged in their order, each quoted, inside parentheses.
        QCOMPARE(dir.logLines().value(0), QString("Args:  (\"-v\", \"--helpful\", \"run\")"));
        QCOMPARE(service.terminate(), 0);
    }

    void takenEventsPortIsServedOnceFreed()
    {
        QTcpServer squatter;
        // Port 0 lets the system pick a free port, which the squatter then holds.
        QVERIFY(squatter.listen(QHostAddress::Any, 0));
        const quint16 port = squatter.serverPort();
        AppDir dir;
        QVariantMap ini = quietIni();
        // The squatter's port becomes the events port, so the service cannot bind it at first.
        ini.insert("eventPort", port);
        dir.writeIni(ini);
        ServiceProcess service(dir);
        QVERIFY(service.start());
        QVERIFY(service.waitForLog(QStringLiteral("\"HttpEvents error: Port %1 cannot be bound (").arg(port)));
        // Before the port is freed, no start line may appear.
        QVERIFY(!dir.log().contains("HttpEvents started on port"));
        squatter.close();
        // Tried again every 5 s.
        QVERIFY(service.waitForLog(QStringLiteral("\"HttpEvents started on port %1\"").arg(port), 15000));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected(5000));
        client.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        // Polls until a reply arrives or the server closes the connection.
        QVERIFY(waitUntil([&] { return client.bytesAvailable() > 0 || client.state() != QAbstractSocket::ConnectedState; }));
        QVERIFY(client.readAll().startsWith("HTTP/1.1 200"));
        // Exactly one bind error is logged for the port, although the service retried until it was
        // freed.
        QCOMPARE(dir.log().count(QStringLiteral("HttpEvents error: Port %1 ").arg(port)), 1);
        QCOMPARE(service.terminate(), 0);
    }

    // Two real services in one folder: the second says so and leaves.
    void secondInstanceInTheSameFolderTouchesNothing()
    {
        AppDir dir;
        QVERIFY(dir.isValid());
        dir.writeIni(quietIni());
        ServiceProcess first(dir);
        QVERIFY(first.start());
        QVERIFY(first.waitForLog("\"  Push: tcp://"));
        QVERIFY(first.waitForLog("Master IPC channel"));
        // bytesOf reads a file whole, or gives <missing> when it cannot be opened.
        auto bytesOf = [&](const char *name) {
            QFile file(dir.filePath(name));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
        };
        auto timeOf = [&](const char *name) { return QFileInfo(dir.filePath(name)).lastModified(); };
        const QByteArray logBefore = bytesOf("Service.txt");
        const QByteArray dbBefore = bytesOf("settings.db");
        const QByteArray iniBefore = bytesOf("settings.ini");
        const QDateTime dbTime = timeOf("settings.db");
        const QDateTime iniTime = timeOf("settings.ini");
        // The lock file holds the first service's pid followed by a newline.
        QCOMPARE(bytesOf("Service.lock"), QByteArray::number(first.pid()) + '\n');
        // The mask takes the group and other permission bits, which must all be clear.
        QCOMPARE(int(QFileInfo(dir.filePath("Service.lock")).permissions() & 0x0077), 0);  // nobody else may hold it

        QProcess second;
        second.setWorkingDirectory(dir.path());
        second.start(dir.programPath(), QStringList());
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        // The second instance exits with code 1 and names the holder's pid, the folder and the
        // lock file on standard error only.
        QCOMPARE(second.exitCode(), 1);
        QCOMPARE(QString::fromLocal8Bit(second.readAllStandardError()),
                 QString("korva-service: another korva-service (pid %1) runs in %2: it holds %2/Service.lock\n")
                     .arg(first.pid())
                     .arg(dir.path()));
        QCOMPARE(second.readAllStandardOutput(), QByteArray());

        // The first one's log goes on from where it was; store and settings
        // are as they were; the first still runs.
        QVERIFY(bytesOf("Service.txt").startsWith(logBefore));
        // The start line appears once, so the second instance wrote nothing to the log.
        QCOMPARE(first.countLog("Service started"), 1);
        QCOMPARE(bytesOf("settings.db"), dbBefore);
        QCOMPARE(bytesOf("settings.ini"), iniBefore);
        QCOMPARE(timeOf("settings.db"), dbTime);
        QCOMPARE(timeOf("settings.ini"), iniTime);
        QCOMPARE(bytesOf("Service.lock"), QByteArray::number(first.pid()) + '\n');
        QCOMPARE(first.process().state(), QProcess::Running);

        // However the first ends (here without a chance to clean up), the
        // lock goes with it: the next one starts.
        first.kill();
        // With the old log gone, the third run's waits can only see its own lines.
        QVERIFY(QFile::remove(dir.filePath("Service.txt")));
        ServiceProcess third(dir);
        QVERIFY(third.start());
        QVERIFY(third.waitForLog("\"  Push: tcp://"));
        QCOMPARE(bytesOf("Service.lock"), QByteArray::number(third.pid()) + '\n');
        QCOMPARE(third.terminate(), 0);
    }

    // What an installer does after editing settings.ini: SIGHUP, and the
    // running service reads both settings files again and restarts on them.
    void sighupReloadsTheSettings()
    {
        AppDir dir;
        QVERIFY(dir.isValid());
        QVariantMap ini = quietIni();
        const quint16 oldEvents = freePort();
        ini.insert("eventPort", oldEvents);
        ini.insert("id", "reloaded-site");
        dir.writeIni(ini);
        ServiceProcess service(dir);
        QVERIFY(service.start());
        // Waiting on the old events port confirms the first configuration before it is changed.
        QVERIFY(service.waitForLog(QString("\"HttpEvents started on port %1\"").arg(oldEvents)));

        // Central is found elsewhere, the events port moves, and a DVR is
        // in the store.
        const quint16 pub = freePort(), pull = freePort(), newEvents = freePort();
        QProcess central;
        central.setProcessChannelMode(QProcess::MergedChannels);
        central.start(binDir() + "/korva-central", {"--pub-port", QString::number(pub), "--pull-port",
                                                    QString::number(pull), "--ping-interval", "0.2"});
        QByteArray heard;
        // readAll drains the buffer, so the central's output is collected in heard until it says
        // it is publishing.
        QVERIFY(waitUntil([&] { return (heard += central.readAll()).contains("publishing on"); }));
        ini.insert("serverSendPort", pub);
        ini.insert("serverRecvPort", pull);
        ini.insert("eventPort", newEvents);
        dir.writeIni(ini);
        {
            // The DVR goes straight into settings.db; the block ends the Settings object before
            // the signal is sent.
            Settings settings(dir.path());
            QVERIFY(settings.insertDVR({1, "Hall", "127.0.0.1", "", ""}));
        }
        // Nothing has been reloaded yet, so the reload lines awaited below can only come from
        // SIGHUP.
        QCOMPARE(service.countLog("Reloading"), 0);

        ::kill(pid_t(service.pid()), SIGHUP);
        QVERIFY(service.waitForLog("Reloading settings.ini and settings.db"));
        QVERIFY(service.waitForLog("\"  Loaded 1 DVRs\""));
        QVERIFY(service.waitForLog(QString("\"HttpEvents started on port %1\"").arg(newEvents)));
        // The new link registers with the Central it now names, telling it
        // the new events port.
        const QByteArray hello = "hello from reloaded-site: host " + QHostInfo::localHostName().toUtf8()
            + ", ioPath html, eventPort " + QByteArray::number(newEvents);
        // On failure, everything the central printed is shown.
        QVERIFY2(waitUntil([&] { return (heard += central.readAll()).contains(hello); }, 20000), heard.constData());
        // The events server answers on its new port only.
        auto answers = [](quint16 port) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, port);
            if (!socket.waitForConnected(3000))
                return QByteArray();
            socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
            QByteArray reply;
            while (socket.waitForReadyRead(3000))
                reply += socket.readAll();
            return reply;
        };
        QVERIFY(answers(newEvents).contains("<h1>List of Layouts:</h1>"));
        // The old port no longer accepts, so no reply comes back.
        QCOMPARE(answers(oldEvents), QByteArray());
        // A single start line shows that the reload did not restart the process.
        QCOMPARE(service.countLog("Service started"), 1);  // the same process went on
        QCOMPARE(service.terminate(), 0);
        central.kill();
        central.waitForFinished();
    }

    void corruptDatabaseAndBadIniStillRun()
    {
        AppDir dir;
        QVariantMap ini = quietIni();
        // Port values that are not numbers must not stop the start.
        ini.insert("eventPort", "not-a-port");
        ini.insert("serverSendPort", "x5001");
        dir.writeIni(ini);
        QFile db(dir.filePath("settings.db"));
        QVERIFY(db.open(QIODevice::WriteOnly));
        // 8192 bytes of one repeated value replace the database, so the service meets a store it
        // cannot use.
        db.write(QByteArray(8192, '\x42'));
        db.close();

        ServiceProcess service(dir);
        QVERIFY(service.start());
        QVERIFY(service.waitForLog("\"  Push: tcp://"));
        const QStringList lines = dir.logLines();
        // The damaged store is kept aside and the service starts on an empty one.
        QVERIFY(lines.contains("Settings::Settings(const QString&)"));
        // Exactly one settings.db.damaged-* file is left beside the new store.
        QCOMPARE(QDir(dir.path()).entryList({"settings.db.damaged-*"}).size(), 1);
        // Neither table creation nor reading the DVRs may log a line on the fresh store.
        QVERIFY(!lines.contains("bool Settings::createTables()"));
        QVERIFY(!lines.contains("QList<DVRInfo> Settings::dvrs()"));
        QVERIFY(lines.contains("\"  Loaded 0 DVRs\""));
        // The Sub address is expected with port 0 after the unreadable port values.
        QVERIFY(lines.contains("\"  Sub: tcp://127.0.0.1:0\""));
        // Still alive and answering signals a moment later.
        QVERIFY(!waitUntil([&] { return service.process().state() == QProcess::NotRunning; }, 1500));
        QCOMPARE(service.terminate(), 0);
    }

    void readOnlyFolderStillRuns()
    {
        AppDir dir;
        dir.writeIni(quietIni());
        // The log file itself stays writable so that the run can be watched.
        QFile log(dir.filePath("Service.txt"));
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.close();
        // The log is writable by everyone, because below the service may run as another user.
        QVERIFY(log.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther
                                   | QFileDevice::WriteOther | QFileDevice::ReadGroup | QFileDevice::WriteGroup));
        QFile ini(dir.filePath("settings.ini"));
        // settings.ini becomes read-only as well.
        QVERIFY(ini.setPermissions(QFileDevice::ReadOwner | QFileDevice::ReadOther | QFileDevice::ReadGroup));
        // The folder loses all its write bits but keeps read and search.
        QVERIFY(QFile(dir.path()).setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                                 | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther));

        auto startIn = [&](QProcess &process) {
            process.setWorkingDirectory(dir.path());
            // The effective user id 0 is root.
            if (::geteuid() == 0) {
                // root writes anywhere: run as nobody to make the folder truly read-only.
                process.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", dir.programPath()});
            } else {
                process.start(dir.programPath(), QStringList());
            }
        };
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        startIn(process);
        QVERIFY(process.waitForStarted());
        QVERIFY(waitUntil([&] { return dir.log().contains("Service started"); }));
        QVERIFY(waitUntil([&] { return dir.log().contains("\"  Push: tcp://"); }));
        // No store can be created in the read-only folder, and createTables shows up in the log.
        QVERIFY(!QFile::exists(dir.filePath("settings.db")));
        QVERIFY(dir.logLines().contains("bool Settings::createTables()"));
        QVERIFY(dir.logLines().contains("\"  Loaded 0 DVRs\""));
        // No lock file can be made here: the folder itself is locked, and a
        // second service is kept out all the same.
        QVERIFY(!QFile::exists(dir.filePath("Service.lock")));
        QProcess second;
        startIn(second);
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitCode(), 1);
        // Here the lock that is held is the folder itself, so the message ends by naming the
        // folder twice.
        QVERIFY(second.readAllStandardError().endsWith(QString(" runs in %1: it holds %1\n").arg(dir.path()).toLocal8Bit()));
        ::kill(pid_t(process.processId()), SIGTERM);
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        // Write permission goes back to the owner so the temporary folder can be removed.
        QFile(dir.path()).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
};

QTEST_GUILESS_MAIN(tst_E2eService)
#include "tst_e2e_service.moc"
