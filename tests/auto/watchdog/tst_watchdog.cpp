#include "LaunchRequest.h"
#include "Watchdog.h"
#include "zmqIPC_Master.h"

#include "TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cerrno>

using TestSupport::freePort;
using TestSupport::waitUntil;

namespace {

// Writes an executable shell script. It records its pid in "<dir>/<key>.pids"
// (the key is its last argument) and then sleeps; with ignoreTerm it
// survives SIGTERM and must be killed.
QString writeHelper(const QString &dir, const QString &name, bool ignoreTerm = false)
{
    const QString path = dir + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write("#!/bin/sh\n");
    if (ignoreTerm)
        file.write("trap '' TERM\n");
    file.write("for last; do :; done\n");
    file.write("echo $$ >> \"$(dirname \"$0\")/$last.pids\"\n");
    file.write(ignoreTerm ? "while :; do sleep 0.1; done\n" : "exec sleep 60\n");
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

QList<qint64> pidsOf(const QString &dir, const QString &key)
{
    QFile file(dir + QLatin1Char('/') + key + QStringLiteral(".pids"));
    QList<qint64> pids;
    if (!file.open(QIODevice::ReadOnly))
        return pids;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (!line.isEmpty())
            pids.append(line.toLongLong());
    return pids;
}

bool alive(qint64 pid)
{
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno != ESRCH);
}

// The service's side of the channel, recording what the watchdog says.
struct Hub
{
    Hub() : endpoint(QStringLiteral("tcp://127.0.0.1:%1").arg(freePort())), master(endpoint)
    {
        QObject::connect(&master, &zmqIPC_Connection::messageReceived, &master,
                         [this](const QString &sender, const QString &message) { heard.append({sender, message}); });
        master.start();
    }
    int count(const QString &message) const { return heard.count({QStringLiteral("watchdog"), message}); }
    void launch(const QStringList &fields)
    {
        master.send(QStringLiteral("watchdog"), (QStringList{QStringLiteral("launch")} + fields).join('$'));
    }

    QString endpoint;
    zmqIPC_Master master;
    QList<QPair<QString, QString>> heard;
};

} // namespace

class tst_Watchdog : public QObject
{
    Q_OBJECT

private slots:
    void launchFields_data();
    void launchFields();
    void resolveProgram();

    void announcesAndPings();
    void oneProcessPerKey();
    void stubbornProcessKilledAfterDelay();
    void unknownProgramAndBadMessages();
    void programAndSignalsEndToEnd();
};

void tst_Watchdog::launchFields_data()
{
    QTest::addColumn<QString>("fields");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("key");
    QTest::newRow("service's form") << "/opt/k/Cadmill.exe$tcp://127.0.0.1:11223$8554" << true << "/opt/k/Cadmill.exe"
                                    << QStringList{"tcp://127.0.0.1:11223", "8554"} << "8554";
    QTest::newRow("no arguments") << "tool" << true << "tool" << QStringList() << "tool";
    QTest::newRow("empty arguments kept") << "tool$$" << true << "tool" << QStringList{"", ""} << "";
    QTest::newRow("no program") << "" << false << "" << QStringList() << "";
    QTest::newRow("empty program") << "$a$b" << false << "" << QStringList() << "";
}

void tst_Watchdog::launchFields()
{
    QFETCH(QString, fields);
    QFETCH(bool, valid);
    const auto request = LaunchRequest::fromFields(fields.isEmpty() ? QStringList() : fields.split('$'));
    QCOMPARE(request.has_value(), valid);
    if (!valid)
        return;
    QTEST(request->program, "program");
    QTEST(request->args, "args");
    QTEST(request->key, "key");
}

void tst_Watchdog::resolveProgram()
{
    QTemporaryDir own, onPath, other;
    const QString besideMe = writeHelper(own.path(), QStringLiteral("tool"));
    writeHelper(onPath.path(), QStringLiteral("tool"));
    const QString onlyOnPath = writeHelper(onPath.path(), QStringLiteral("other"));
    QFile plain(own.filePath(QStringLiteral("notexec")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    const QString path = other.path() + QStringLiteral("::") + onPath.path();

    QCOMPARE(LaunchRequest::resolveProgram(QStringLiteral("tool"), own.path(), path), besideMe);
    QCOMPARE(LaunchRequest::resolveProgram(QStringLiteral("other"), own.path(), path), onlyOnPath);
    QCOMPARE(LaunchRequest::resolveProgram(QStringLiteral("notexec"), own.path(), path), QString());
    QCOMPARE(LaunchRequest::resolveProgram(QStringLiteral("missing"), own.path(), path), QString());
    QCOMPARE(LaunchRequest::resolveProgram(besideMe, QString(), QString()), besideMe);
    QCOMPARE(LaunchRequest::resolveProgram(own.filePath(QStringLiteral("nothing")), own.path(), path), QString());
    QCOMPARE(LaunchRequest::resolveProgram(QString(), own.path(), path), QString());
}

void tst_Watchdog::announcesAndPings()
{
    Hub hub;
    Watchdog watchdog(hub.endpoint, QString());
    watchdog.setPingInterval(30);
    QVERIFY(watchdog.start());
    QVERIFY(waitUntil([&] { return hub.count(QStringLiteral("ping")) >= 3; }));
    QCOMPARE(hub.heard.first(), (QPair<QString, QString>{"watchdog", "reset"}));
    QCOMPARE(hub.count(QStringLiteral("reset")), 1);
}

void tst_Watchdog::oneProcessPerKey()
{
    QTemporaryDir dir;
    const QString helper = writeHelper(dir.path(), QStringLiteral("streamer"));
    Hub hub;
    Watchdog watchdog(hub.endpoint, QString());
    QSignalSpy launched(&watchdog, &Watchdog::launched);
    QSignalSpy ended(&watchdog, &Watchdog::ended);
    QVERIFY(watchdog.start());
    QVERIFY(waitUntil([&] { return hub.count(QStringLiteral("reset")) == 1; }));

    hub.launch({helper, hub.endpoint, QStringLiteral("8554")});
    hub.launch({helper, hub.endpoint, QStringLiteral("8555")});
    QVERIFY(waitUntil([&] { return pidsOf(dir.path(), "8554").size() == 1 && pidsOf(dir.path(), "8555").size() == 1; }));
    QCOMPARE(watchdog.runningCount(), 2);
    const qint64 first = pidsOf(dir.path(), "8554").first();
    QCOMPARE(watchdog.pidOf(QStringLiteral("8554")), first);

    // A relaunch of 8554 ends the running one first; 8555 is left alone.
    hub.launch({helper, hub.endpoint, QStringLiteral("8554")});
    QVERIFY(waitUntil([&] { return pidsOf(dir.path(), "8554").size() == 2; }));
    QVERIFY(!alive(first));
    QCOMPARE(ended.count(), 1);
    QCOMPARE(ended.at(0).at(0).toString(), QStringLiteral("8554"));
    QCOMPARE(watchdog.runningCount(), 2);
    QTest::qWait(100);
    QCOMPARE(pidsOf(dir.path(), "8554").size(), 2);
    QVERIFY(alive(pidsOf(dir.path(), "8555").first()));

    // Stopping ends every child.
    const QList<qint64> running{pidsOf(dir.path(), "8554").last(), pidsOf(dir.path(), "8555").first()};
    watchdog.stopAll();
    QCOMPARE(watchdog.runningCount(), 0);
    for (qint64 pid : running)
        QVERIFY(!alive(pid));
    QCOMPARE(launched.count(), 3);
}

void tst_Watchdog::stubbornProcessKilledAfterDelay()
{
    QTemporaryDir dir;
    const QString stubborn = writeHelper(dir.path(), QStringLiteral("stubborn"), true);
    Hub hub;
    Watchdog watchdog(hub.endpoint, QString());
    watchdog.setKillDelay(200);
    QVERIFY(watchdog.start());
    QVERIFY(waitUntil([&] { return hub.count(QStringLiteral("reset")) == 1; }));  // reachable from now on
    hub.launch({stubborn, QStringLiteral("k")});
    QVERIFY(waitUntil([&] { return pidsOf(dir.path(), "k").size() == 1; }));
    const qint64 first = pidsOf(dir.path(), "k").first();
    QTest::qWait(100);  // let the shell install its trap

    // Two relaunches while the old process holds out: one successor, started
    // only once the old one has been killed.
    QSignalSpy ended(&watchdog, &Watchdog::ended);
    hub.launch({stubborn, QStringLiteral("k")});
    hub.launch({stubborn, QStringLiteral("k")});
    QVERIFY(waitUntil([&] { return pidsOf(dir.path(), "k").size() == 2; }));
    QVERIFY(!alive(first));
    QCOMPARE(ended.count(), 1);
    QCOMPARE(watchdog.runningCount(), 1);
    QTest::qWait(100);
    QCOMPARE(pidsOf(dir.path(), "k").size(), 2);
}

void tst_Watchdog::unknownProgramAndBadMessages()
{
    QTemporaryDir dir;
    const QString helper = writeHelper(dir.path(), QStringLiteral("helper"));
    Hub hub;
    Watchdog watchdog(hub.endpoint, dir.path());
    watchdog.setPingInterval(20);
    QVERIFY(watchdog.start());
    QVERIFY(waitUntil([&] { return hub.count(QStringLiteral("reset")) == 1; }));

    for (const QString &junk : {QString(), QStringLiteral("launch"), QStringLiteral("launch$$x"),
                                QStringLiteral("launch$no-such-program-here$k"), QStringLiteral("kill"),
                                QStringLiteral("version$Service$v4.9-12-zur6279i"), QStringLiteral("version"),
                                QString("$").repeated(500), QString::fromUtf8("\xff\xfe")})
        hub.master.send(QStringLiteral("watchdog"), junk);
    // A bare name is found in the watchdog's own folder.
    hub.launch({QStringLiteral("helper"), QStringLiteral("bare")});
    QVERIFY(waitUntil([&] { return pidsOf(dir.path(), "bare").size() == 1; }));
    QCOMPARE(watchdog.runningCount(), 1);
    const int pings = hub.count(QStringLiteral("ping"));
    QVERIFY(waitUntil([&] { return hub.count(QStringLiteral("ping")) > pings; }));
    Q_UNUSED(helper)
}

void tst_Watchdog::programAndSignalsEndToEnd()
{
    // The program itself, called through a symlink in a folder of its own: a
    // bare name is found in that folder, not in the build folder.
    TestSupport::AppDir dir(QStringLiteral("korva-watchdog"));
    QVERIFY(dir.isValid());
    writeHelper(dir.path(), QStringLiteral("Cadmill.exe"));
    Hub hub;
    const QString port = hub.endpoint.section(':', -1);

    QProcess watchdog;
    watchdog.setProcessChannelMode(QProcess::MergedChannels);
    watchdog.start(dir.programPath(), {QStringLiteral("--port"), port});
    QVERIFY(watchdog.waitForStarted());
    QVERIFY(waitUntil([&] { return hub.count(QStringLiteral("reset")) == 1; }));
    hub.master.send(QStringLiteral("watchdog"), QStringLiteral("version$Service$v4.9-12-zur6279i"));
    hub.launch({QStringLiteral("Cadmill.exe"), hub.endpoint, QStringLiteral("8554")});
    QVERIFY(waitUntil([&] { return pidsOf(dir.path(), "8554").size() == 1; }));
    const qint64 child = pidsOf(dir.path(), "8554").first();
    QVERIFY(alive(child));

    ::kill(pid_t(watchdog.processId()), SIGTERM);
    QVERIFY(watchdog.waitForFinished(10000));
    QCOMPARE(watchdog.exitStatus(), QProcess::NormalExit);
    QCOMPARE(watchdog.exitCode(), 0);
    QVERIFY(!alive(child));
    const QString output = QString::fromUtf8(watchdog.readAll());
    QVERIFY2(output.contains(QStringLiteral("korva-watchdog: Version of Service: v4.9-12-zur6279i")), qPrintable(output));
    QVERIFY2(output.contains(QStringLiteral("korva-watchdog: Launched %1/Cadmill.exe").arg(dir.path())), qPrintable(output));

    QProcess help;
    help.start(dir.programPath(), {QStringLiteral("--help")});
    QVERIFY(help.waitForFinished(10000));
    QCOMPARE(help.exitCode(), 0);
    QVERIFY(help.readAllStandardOutput().contains("at most one process per key"));
}

QTEST_GUILESS_MAIN(tst_Watchdog)
#include "tst_watchdog.moc"
