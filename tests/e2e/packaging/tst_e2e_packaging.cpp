/*
 * Installs the build into a temporary root with cmake and checks what a deployed system would see:
 * the exact file tree, the systemd units and their sandbox score, the installed service's messages
 * on the notification socket and its watchdog pace, an example plugin following a configuration
 * push, and the two Debian packages built by cpack. initTestCase installs once into
 * <root>/opt/korva, and most slots use that tree; the plugin slot and the other-prefix row install
 * again into their own temporary directories. The packaging slot copies the package's postinst
 * into the root and stores its path in m_postinst, which the postinst slot needs; without it that
 * slot is skipped. Child programs go through run, which enforces a deadline and turns crashes into
 * -1.
 */
#include "NotifyListener.h"
#include "TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

#include <algorithm>
#include <csignal>

using namespace TestSupport;

namespace {

// Runs a program to its end; returns its exit code, or -1 when it crashed or
// outlived the deadline. Standard error is forwarded, standard output kept.
int run(const QString &program, const QStringList &args, QByteArray *out = nullptr,
        const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(), int timeoutMs = 60000)
{
    // A local process: each call starts fresh, with the given environment and the build directory
    // as working directory.
    QProcess process;
    process.setProcessEnvironment(env);
    // Standard error goes straight to the test's own, so a failing tool's message is visible;
    // standard output stays readable for the caller.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setWorkingDirectory(QStringLiteral(KORVA_BUILD_DIR));
    process.start(program, args);
    const bool finished = process.waitForFinished(timeoutMs);
    // Killed on the deadline and then reaped, so no program outlives the call.
    if (!finished) {
        process.kill();
        process.waitForFinished();
    }
    if (out)
        *out = process.readAllStandardOutput();
    // -1 for a crash or a timeout, so a caller comparing with 0 fails on both.
    return finished && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

bool install(const QString &prefix)
{
    // Installs the build under the given prefix; true only when cmake exits with 0.
    return run(QStringLiteral(KORVA_CMAKE), {"--install", KORVA_BUILD_DIR, "--prefix", prefix}) == 0;
}

QString readText(const QString &path)
{
    QFile file(path);
    // Empty when the file cannot be opened, so a contains check on a missing file fails.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QJsonObject readJson(const QString &path)
{
    QFile file(path);
    // An empty object when the file is missing or holds no JSON object, so value() then gives
    // undefined and toInt() 0.
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

// Unused loopback ports: nothing answers, nothing else is disturbed.
void writeQuietIni(const QString &home, quint16 sendPort = 0, quint16 recvPort = 0)
{
    // Truncate replaces what an earlier slot wrote, since several slots write into the same home.
    QFile file(home + QStringLiteral("/settings.ini"));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // A port of 0 means a fresh free port; the IPC and event ports are always fresh.
    file.write(QStringLiteral("serverAddress=127.0.0.1\nserverSendPort=%1\nserverRecvPort=%2\nipcPort=%3\neventPort=%4\n")
                   .arg(sendPort ? sendPort : freePort())
                   .arg(recvPort ? recvPort : freePort())
                   .arg(freePort())
                   .arg(freePort())
                   .toUtf8());
}

// The installed service, run from its home as systemd runs it.
class InstalledService
{
public:
    // Works in the given home; the log is read from Service.txt there.
    explicit InstalledService(const QString &home) : m_home(home)
    {
        m_process.setWorkingDirectory(home);
        // The service's own output appears with the test's, for reading a failure.
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
    }
    // Killed if a slot failed before terminate, so it never outlives its test.
    ~InstalledService()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    bool start(const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
    {
        // A log left by an earlier run would answer the waits of this one.
        QFile::remove(m_home + QStringLiteral("/Service.txt"));
        m_process.setProcessEnvironment(env);
        // No arguments: everything comes from the ini in the home.
        m_process.start(m_home + QStringLiteral("/korva-service"), QStringList());
        return m_process.waitForStarted(10000);
    }
    QString log() const { return readText(m_home + QStringLiteral("/Service.txt")); }
    bool waitForLog(const QString &text, int timeoutMs = 10000) const
    {
        // Polls the log file until it contains the text; the file is removed on start, so only
        // this run's lines count.
        return waitUntil([&] { return log().contains(text); }, timeoutMs);
    }
    // SIGTERM, then the exit code; -1 if it crashed or had to be killed.
    int terminate()
    {
        ::kill(pid_t(m_process.processId()), SIGTERM);
        // Up to 10 s for a clean exit; then it is killed and reported as -1.
        if (!waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, 10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
            return -1;
        }
        // A crash also gives -1, so QCOMPARE with 0 accepts only a clean exit.
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }

private:
    QString m_home;
    QProcess m_process;
};

} // namespace

class tst_E2ePackaging : public QObject
{
    Q_OBJECT

    // <root>/opt/korva is installed as a real system would be, with the
    // units in <root>/lib/systemd/system.
    QTemporaryDir m_root;
    // The installed home, <root>/opt/korva.
    QString m_home;

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        m_home = m_root.filePath("opt/korva");
        // All slots that use m_home or m_root rely on this installation.
        QVERIFY(install(m_home));
    }

    void installLaysOutTheDocumentedTree_data()
    {
        // Kind is program, folder or file.
        QTest::addColumn<QString>("path");  // from the root that holds opt/korva
        QTest::addColumn<QString>("kind");
        for (const char *program : {"korva-service", "korva-watchdog", "Cadmill.exe", "korva-central"})
            QTest::newRow(program) << QString("opt/korva/%1").arg(program) << "program";
        QTest::newRow("plugin folder") << "opt/korva/svc-plugins" << "folder";
        QTest::newRow("example plugin") << "opt/korva/examples/site-report.so" << "file";
        QTest::newRow("example site") << "opt/korva/examples/site.json" << "file";
        QTest::newRow("example IO page") << "opt/korva/examples/io-page.html" << "file";
        QTest::newRow("copyright of korva") << "usr/share/doc/korva/copyright" << "file";
        QTest::newRow("copyright of korva-tools") << "usr/share/doc/korva-tools/copyright" << "file";
        QTest::newRow("service unit") << "lib/systemd/system/korva.service" << "file";
        QTest::newRow("watchdog unit") << "lib/systemd/system/korva-watchdog.service" << "file";
    }
    void installLaysOutTheDocumentedTree()
    {
        QFETCH(QString, path);
        QFETCH(QString, kind);
        const QFileInfo info(m_root.filePath(path));
        QVERIFY2(info.exists(), qPrintable(path));
        // Only a folder may be a directory.
        QCOMPARE(info.isDir(), kind == "folder");
        // Only a program may be an executable file, so a row of kind file fails when the file is
        // executable.
        QCOMPARE(info.isExecutable() && info.isFile(), kind == "program");
    }

    void nothingElseIsInstalled()
    {
        QStringList found;
        // Walks every entry, hidden ones included, so stray dotfiles are caught too.
        QDirIterator it(m_root.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = QDir(m_root.path()).relativeFilePath(it.next());
            // Directories are left out; only files are compared.
            if (!QFileInfo(it.filePath()).isDir())
                found.append(path);
        }
        found.sort();
        QStringList expected{"lib/systemd/system/korva-watchdog.service", "lib/systemd/system/korva.service",
                             "opt/korva/Cadmill.exe", "opt/korva/examples/io-page.html",
                             "opt/korva/examples/site-report.so", "opt/korva/examples/site.json",
                             "opt/korva/korva-central", "opt/korva/korva-service", "opt/korva/korva-watchdog",
                             "usr/share/doc/korva-tools/copyright", "usr/share/doc/korva/copyright"};
        // Built only in some trees; shipped when it is.
        if (found.contains("opt/korva/korva-dvr-sim"))
            expected.append("opt/korva/korva-dvr-sim");
        expected.sort();
        // An exact match: any file not in the list fails the test, as does a missing one.
        QCOMPARE(found, expected);
    }

    void unitsNameTheHomeTheyRun_data()
    {
        QTest::addColumn<bool>("standardHome");
        QTest::newRow("/opt/korva under a root") << true;
        QTest::newRow("any other prefix") << false;
    }
    void unitsNameTheHomeTheyRun()
    {
        // True tests the tree under m_root; false installs into another prefix.
        QFETCH(bool, standardHome);
        QTemporaryDir other;
        // Installed under <root>/opt/korva, the units go to <root>/lib/systemd/system and name
        // /opt/korva, the path the root will have on the target system.
        QString home = QStringLiteral("/opt/korva");
        QString unitDir = m_root.filePath("lib/systemd/system");
        if (!standardHome) {
            QVERIFY(other.isValid());
            home = other.filePath("site");
            QVERIFY(install(home));
            // Installed anywhere else, the units go below the prefix and name the prefix.
            unitDir = home + "/lib/systemd/system";
        }
        const QString service = readText(unitDir + "/korva.service");
        const QString watchdog = readText(unitDir + "/korva-watchdog.service");
        // Type=notify makes systemd wait for READY=1 from the service.
        QVERIFY(service.contains("\nType=notify\n"));
        QVERIFY(service.contains("\nWatchdogSec=30\n"));
        QVERIFY(service.contains(QString("\nExecStart=%1/korva-service\n").arg(home)));
        QVERIFY(service.contains(QString("\nReadWritePaths=%1\n").arg(home)));
        QVERIFY(watchdog.contains(QString("\nExecStart=%1/korva-watchdog --port 11223\n").arg(home)));
        QVERIFY(watchdog.contains("\nPartOf=korva.service\n"));
        if (!standardHome) {
            // Nothing may still point at the standard home.
            QVERIFY(!service.contains("/opt/korva"));
            QVERIFY(!watchdog.contains("/opt/korva"));
            // The programs they name are there, so systemd can check them.
            const QString analyze = QStandardPaths::findExecutable("systemd-analyze");
            // Verified only for the other prefix: only there do the named programs exist on this
            // machine.
            if (!analyze.isEmpty())
                QCOMPARE(run(analyze, {"verify", unitDir + "/korva.service", unitDir + "/korva-watchdog.service"}), 0);
        }
    }

    void sandboxStaysTight()
    {
        const QString analyze = QStandardPaths::findExecutable("systemd-analyze");
        if (analyze.isEmpty())
            QSKIP("systemd-analyze is not installed");
        for (const char *unit : {"korva.service", "korva-watchdog.service"}) {
            QByteArray out;
            // --offline=true scores the unit files without loading them into the running systemd.
            QCOMPARE(run(analyze, {"security", "--offline=true", m_root.filePath(QString("lib/systemd/system/%1").arg(unit))}, &out), 0);
            const QRegularExpressionMatch m =
                QRegularExpression("Overall exposure level for \\S+: (\\d+\\.\\d+)").match(QString::fromUtf8(out));
            QVERIFY2(m.hasMatch(), out.constData());
            // 1.2 as shipped; "OK" ends at 3.9, "MEDIUM" begins above.
            QVERIFY2(m.captured(1).toDouble() <= 2.0, qPrintable(QString("%1: %2").arg(unit, m.captured(1))));
        }
    }

    void installedServiceReportsToSystemd()
    {
        // Fresh free ports keep the service quiet and clear of anything else running.
        writeQuietIni(m_home);
        NotifyListener listener(m_root.path());
        QVERIFY(listener.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("NOTIFY_SOCKET", listener.path());
        // 400,000 µs is 400 ms; the service is expected to ping every 200 ms.
        env.insert("WATCHDOG_USEC", "400000");
        // Lets the listener accept pings from any process.
        env.remove("WATCHDOG_PID");  // any process may ping
        InstalledService service(m_home);
        QVERIFY(service.start(env));

        QVERIFY(waitUntil([&] { return listener.count("READY=1") == 1; }, 15000));
        // READY=1 must be the first message.
        QCOMPARE(listener.states().first(), QByteArray("READY=1"));
        // Ready only once the start callback has run: the components are up.
        QVERIFY(service.log().contains("Service started"));
        // Ready comes only after these log lines, so the components were up before readiness was
        // announced.
        QVERIFY(service.log().contains("\"  Push: tcp://127.0.0.1:"));

        // Every 200 ms, half the 400 ms given: eight pings within a generous
        // deadline, never at twice the pace, and typically (the median gap,
        // which a stall of a busy machine does not move) at 200 ms, not at 400.
        QVERIFY(waitUntil([&] { return listener.count("WATCHDOG=1") >= 8; }, 15000));
        const QList<qint64> pings = listener.times("WATCHDOG=1");
        // 8 pings span 7 gaps; at least 700 ms in all means on average at least 100 ms each, so
        // never twice the pace.
        QVERIFY2(pings.at(7) - pings.at(0) >= 7 * 100, qPrintable(QString::number(pings.at(7) - pings.at(0))));
        QList<qint64> gaps;
        for (int i = 1; i < 8; ++i)
            gaps.append(pings.at(i) - pings.at(i - 1));
        std::sort(gaps.begin(), gaps.end());
        // gaps.at(3) is the median of the 7 sorted gaps; for example 190, 200, 200, 205, 210, 220,
        // 900 gives 205 and passes even with one 900 ms stall.
        QVERIFY2(gaps.at(3) >= 100 && gaps.at(3) < 300, qPrintable(QString::number(gaps.at(3))));
        // No ping before readiness.
        QVERIFY(pings.first() >= listener.times("READY=1").first());

        // No STOPPING=1 while the service runs.
        QVERIFY(listener.count("STOPPING=1") == 0);
        QCOMPARE(service.terminate(), 0);
        listener.drain();
        // Exactly one STOPPING=1 after SIGTERM, and READY=1 was never sent a second time.
        QCOMPARE(listener.count("STOPPING=1"), 1);
        QCOMPARE(listener.count("READY=1"), 1);
        QVERIFY(service.log().contains("Stopping service"));
    }

    void withoutNotifySocketTheServiceRunsAsBefore()
    {
        writeQuietIni(m_home);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Without NOTIFY_SOCKET but with WATCHDOG_USEC set, the service must still start, run and
        // exit with 0.
        env.remove("NOTIFY_SOCKET");
        env.insert("WATCHDOG_USEC", "400000");
        InstalledService service(m_home);
        QVERIFY(service.start(env));
        QVERIFY(service.waitForLog("\"  Push: tcp://127.0.0.1:"));
        QCOMPARE(service.terminate(), 0);
    }

    // The shipped example plugin, enabled by copying it, follows a push.
    void enabledSiteReportFollowsAConfigurationPush()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString home = root.filePath("opt/korva");
        // Its own root, so the plugin copied below never reaches the shared tree.
        QVERIFY(install(home));
        // Copying the example into svc-plugins is what enables it.
        QVERIFY(QFile::copy(home + "/examples/site-report.so", home + "/svc-plugins/site-report.so"));
        const quint16 pub = freePort();
        const quint16 pull = freePort();
        // The central run below must reach the service on these two ports.
        writeQuietIni(home, pub, pull);
        const QString site = root.filePath("site.json");
        QFile siteFile(site);
        QVERIFY(siteFile.open(QIODevice::WriteOnly));
        // Every in_port and out_port is a free port where nothing answers, so nothing is
        // connected; the two streams have types 0 and 1.
        siteFile.write(QStringLiteral(R"({
  "dvrs": [ { "id": 1, "name": "Hall", "ip": "127.0.0.1", "user": "u", "password": "p" } ],
  "streams": [
    { "id": 1, "name": "Lobby", "dvr_id": 1, "in_port": %1, "out_port": %2, "channels": [1], "type": 0 },
    { "id": 2, "name": "Entrance", "dvr_id": 1, "in_port": %1, "out_port": %3, "channels": [2], "type": 1 }
  ],
  "ios": [ { "id": 1, "name": "Gate", "dvr_id": 1, "port": %1, "state": 0, "enabled": true, "events_enabled": true } ],
  "doors": [
    { "id": 1, "name": "Front", "io_id": 1, "in_pin": 1, "out_pin": 1, "delay": 5, "nonc": 0 },
    { "id": 2, "name": "Back", "io_id": 1, "in_pin": 2, "out_pin": 2, "delay": 5, "nonc": 1 }
  ]
})").arg(freePort()).arg(freePort()).arg(freePort()).toUtf8());
        siteFile.close();

        InstalledService service(home);
        QVERIFY(service.start());
        QVERIFY(service.waitForLog("\"Loading site-report.so ... Ok\""));
        QVERIFY(waitUntil([&] { return QFile::exists(home + "/site-report.json"); }));
        // Before any push the report counts no DVR; toInt(-1) makes a missing key fail as -1
        // instead of passing as 0.
        QCOMPARE(readJson(home + "/site-report.json").value("dvrs").toInt(-1), 0);

        // --once makes central push and exit, so run returns only after the push was sent.
        QCOMPARE(run(home + "/korva-central",
                     {"--pub-port", QString::number(pub), "--pull-port", QString::number(pull), "--ping-interval",
                      "0.2", "--site", site, "--once"}),
                 0);
        // The report is rewritten after the push; two doors show the new site has arrived.
        QVERIFY(waitUntil([&] { return readJson(home + "/site-report.json").value("doors").toInt() == 2; }));
        const QJsonObject report = readJson(home + "/site-report.json");
        QCOMPARE(report.value("dvrs").toInt(), 1);
        QCOMPARE(report.value("streams").toInt(), 2);
        // One stream of each of the types 0 and 1 gives one of each kind.
        QCOMPARE(report.value("streamsByKind").toObject().toVariantMap(), QVariantMap({{"mjpeg", 1}, {"rtsp", 1}}));
        QCOMPARE(report.value("ios").toInt(), 1);
        QVERIFY(service.log().contains("\"Restarting Site report\""));
        QCOMPARE(service.terminate(), 0);
    }

    // Two packages: korva holds what runs on a site, korva-tools the
    // bring-up programs; one version, the project's, for both and the service.
    void debianPackagesShipTheTreeAndEnableNothing()
    {
        QTemporaryDir out;
        QVERIFY(out.isValid());
        QElapsedTimer clock;
        clock.start();
        QByteArray cpackOut;
        const int cpack = run(QStringLiteral(KORVA_CPACK),
                              {"-G", "DEB", "-B", out.path(), "--config", KORVA_BUILD_DIR "/CPackConfig.cmake"},
                              &cpackOut, QProcessEnvironment::systemEnvironment(), 180000);
        QVERIFY2(cpack == 0, qPrintable(QString("cpack exited with %1 after %2 ms:\n%3")
                                            .arg(cpack).arg(clock.elapsed()).arg(QString::fromUtf8(cpackOut))));
        const QStringList debs = QDir(out.path()).entryList({"*.deb"}, QDir::Files, QDir::Name);
        QCOMPARE(debs.size(), 2);
        // Sorted by name "korva-tools_" comes before "korva_" because '-' sorts before '_', so
        // index 0 is the tools package.
        QVERIFY2(debs.at(0).startsWith("korva-tools_") && debs.at(1).startsWith("korva_"), qPrintable(debs.join(' ')));
        const QString tools = out.filePath(debs.at(0));
        const QString deb = out.filePath(debs.at(1));

        QByteArray version;
        QCOMPARE(run(m_home + "/korva-service", {"--version"}, &version), 0);
        QVERIFY(version.startsWith("korva-service "));
        // Output of the form "korva-service X" gives X.
        version = version.trimmed().split(' ').value(1);
        const auto field = [](const QString &package, const char *name) {
            QByteArray value;
            return run("dpkg-deb", {"-f", package, name}, &value) == 0 ? value.trimmed() : QByteArray("<none>");
        };
        QCOMPARE(field(deb, "Package"), QByteArray("korva"));
        QCOMPARE(field(tools, "Package"), QByteArray("korva-tools"));
        QCOMPARE(field(deb, "Version"), version);
        QCOMPARE(field(tools, "Version"), version);
        for (const QString &package : {deb, tools}) {
            const QByteArray maintainer = field(package, "Maintainer");
            // A name, then an address in angle brackets with a dot in the domain, and not
            // localhost.
            QVERIFY2(QRegularExpression("^[^<>@]+ <[^<>@ ]+@[^<>@ ]+\\.[a-z]+>$").match(QString::fromUtf8(maintainer)).hasMatch()
                         && !maintainer.contains("localhost"),
                     maintainer.constData());
        }
        const QByteArray depends = field(deb, "Depends");
        for (const char *dependency : {"adduser", "libqt5sql5-sqlite", "libqt5core5a", "libqt5network5", "libqt5sql5",
                                       "libzmq5", "libprotobuf", "libsystemd0", "libprometheus-cpp-core"})
            QVERIFY2(depends.contains(dependency), depends.constData());
        // A site's package pulls in no GUI.
        QVERIFY2(!depends.contains("gui"), depends.constData());
        const QByteArray toolsDepends = field(tools, "Depends");
        QVERIFY2(toolsDepends.contains("libzmq5") && toolsDepends.contains("libqt5core5a"), toolsDepends.constData());

        // Maps each path in a package to its mode text.
        const auto listing = [](const QString &package) {
            QByteArray text;
            QMap<QString, QString> modes;  // path -> mode text
            run("dpkg-deb", {"-c", package}, &text);
            for (const QByteArray &line : text.split('\n')) {
                // A listing line has mode, owner, size, date, time and path; shorter lines such as
                // the empty last one are skipped.
                const QList<QByteArray> cols = line.simplified().split(' ');
                if (cols.size() >= 6)
                    modes.insert(QString::fromUtf8(cols.last()), QString::fromUtf8(cols.first()));
            }
            return modes;
        };
        const QMap<QString, QString> modes = listing(deb);
        for (const char *program : {"korva-service", "korva-watchdog", "Cadmill.exe"})
            QCOMPARE(modes.value(QString("./opt/korva/%1").arg(program)), QString("-rwxr-xr-x"));
        QCOMPARE(modes.value("./opt/korva/svc-plugins/"), QString("drwxr-xr-x"));
        for (const char *file : {"./opt/korva/examples/site-report.so", "./opt/korva/examples/site.json",
                                 "./opt/korva/examples/io-page.html", "./lib/systemd/system/korva.service",
                                 "./lib/systemd/system/korva-watchdog.service", "./usr/share/doc/korva/copyright"})
            QVERIFY2(modes.contains(file), file);
        // The bring-up programs belong in the tools package only.
        QVERIFY(!modes.contains("./opt/korva/korva-central"));
        QVERIFY(!modes.contains("./opt/korva/korva-dvr-sim"));
        // Nothing below svc-plugins, and no .wants link that would enable a unit.
        for (auto it = modes.cbegin(); it != modes.cend(); ++it) {
            QVERIFY2(!it.key().contains(".wants"), qPrintable(it.key()));
            QVERIFY2(!it.key().startsWith("./opt/korva/svc-plugins/") || it.key() == "./opt/korva/svc-plugins/",
                     qPrintable(it.key()));
            QVERIFY2(!it.key().startsWith("./etc/"), qPrintable(it.key()));
        }

        QStringList toolFiles;
        const QMap<QString, QString> toolModes = listing(tools);
        for (auto it = toolModes.cbegin(); it != toolModes.cend(); ++it) {
            // Directory entries end in '/' and are left out.
            if (!it.key().endsWith('/'))
                toolFiles.append(it.key());
        }
        QStringList expectedTools{"./opt/korva/korva-central", "./usr/share/doc/korva-tools/copyright"};
        // korva-dvr-sim is expected only when it was installed by initTestCase.
        if (QFile::exists(m_home + "/korva-dvr-sim"))
            expectedTools.append("./opt/korva/korva-dvr-sim");
        expectedTools.sort();
        toolFiles.sort();
        QCOMPARE(toolFiles, expectedTools);
        QCOMPARE(toolModes.value("./opt/korva/korva-central"), QString("-rwxr-xr-x"));

        QTemporaryDir unpacked;
        QCOMPARE(run("dpkg-deb", {"-x", deb, unpacked.path()}), 0);
        QVERIFY(readText(unpacked.filePath("lib/systemd/system/korva.service"))
                    .contains("\nExecStart=/opt/korva/korva-service\n"));
        QVERIFY(readText(unpacked.filePath("usr/share/doc/korva/copyright"))
                    .startsWith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
        // Extracts the control scripts into DEBIAN.
        QCOMPARE(run("dpkg-deb", {"-e", deb, unpacked.filePath("DEBIAN")}), 0);
        for (const char *script : {"postinst", "prerm", "postrm"})
            QVERIFY2(QFileInfo(unpacked.filePath(QString("DEBIAN/%1").arg(script))).isExecutable(), script);
        // The extraction directory is removed when unpacked goes out of scope, so postinst is
        // copied into m_root, which lives as long as the test object.
        m_postinst = unpacked.filePath("DEBIAN/postinst");
        QVERIFY(QFile::copy(m_postinst, m_root.filePath("postinst")));
        m_postinst = m_root.filePath("postinst");
    }

    // The package's postinst, run against stand-ins for the system tools that
    // record how they were called.
    void postinstCreatesTheUserAndEnablesNothing_data()
    {
        QTest::addColumn<bool>("userExists");
        QTest::addColumn<QStringList>("expected");
        // First install: the user is looked up, created as a system user, and the home gets its
        // owner and mode through a stat override.
        QTest::newRow("first install") << false
            << QStringList({"getent passwd korva", "adduser --system --group --home /opt/korva --no-create-home --quiet korva",
                            "dpkg-statoverride --list /opt/korva",
                            "dpkg-statoverride --update --add root korva 1775 /opt/korva"});
        // Upgrade: user and override already exist, so only the look-ups happen.
        QTest::newRow("upgrade") << true
            << QStringList({"getent passwd korva", "dpkg-statoverride --list /opt/korva"});
    }
    void postinstCreatesTheUserAndEnablesNothing()
    {
        QFETCH(bool, userExists);
        QFETCH(QStringList, expected);
        // Empty when the packaging slot failed or has not run.
        if (m_postinst.isEmpty())
            QSKIP("the package was not built");
        QTemporaryDir stubs;
        QVERIFY(stubs.isValid());
        const QString calls = stubs.filePath("calls.log");
        // getent and dpkg-statoverride --list find things only on an upgrade.
        const QString found = userExists ? "0" : "1";
        const QStringList tools{"adduser", "getent", "dpkg-statoverride", "systemctl", "deb-systemd-helper",
                                "deb-systemd-invoke", "invoke-rc.d", "update-rc.d", "useradd", "chown", "chmod"};
        for (const QString &tool : tools) {
            QFile stub(stubs.filePath(tool));
            QVERIFY(stub.open(QIODevice::WriteOnly));
            // Each stub writes its name and arguments as one line of calls.log, so the calls can
            // be compared in order.
            QString body = QString("#!/bin/sh\necho \"%1 $*\" >> '%2'\n").arg(tool, calls);
            // Only getent passwd and dpkg-statoverride --list answer with the look-up code; every
            // other call exits with 0.
            if (tool == "getent" || tool == "dpkg-statoverride")
                body += QString("case \"$1\" in passwd|--list) exit %1;; esac\n").arg(found);
            stub.write(body.toUtf8() + "exit 0\n");
            stub.close();
            QVERIFY(stub.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        }
        QProcessEnvironment env;
        // Tools are found only among the stubs, and /bin/sh is named by its full path.
        env.insert("PATH", stubs.path());  // nothing of the real system is reachable
        QCOMPARE(run("/bin/sh", {m_postinst, "configure", ""}, nullptr, env), 0);
        const QStringList lines = readText(calls).split('\n', Qt::SkipEmptyParts);
        for (const QString &line : lines) {
            // No call may enable or start anything, and no helper that can do so may be run at
            // all.
            QVERIFY2(!line.contains("enable") && !line.contains("start") && !line.startsWith("deb-systemd")
                         && !line.startsWith("invoke-rc.d") && !line.startsWith("update-rc.d"),
                     qPrintable(line));
        }
        // systemctl is called only to reload, and only under a running systemd.
        QStringList withoutReload = lines;
        withoutReload.removeAll("systemctl daemon-reload");
        // The remaining calls must be exactly the expected ones, in order.
        QCOMPARE(withoutReload, expected);
    }

private:
    // Path of the postinst copied into m_root; empty until the packaging slot succeeds.
    QString m_postinst;
};

QTEST_GUILESS_MAIN(tst_E2ePackaging)
#include "tst_e2e_packaging.moc"
