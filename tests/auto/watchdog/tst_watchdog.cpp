/*
 * Tests the watchdog: how launch messages are split into a LaunchRequest, the rule that only
 * programs lying directly in the watchdog's own folder may run, and the Watchdog class talking
 * over a zmqIPC channel to a Hub that stands in for the service. Children are shell scripts that
 * append their pid to "<key>.pids" beside themselves. Tests count launches per key from that file
 * and check liveness with kill(pid, 0) or /proc. In-process tests drive Watchdog directly with
 * short intervals. The end-to-end tests start the built watchdog program through a symlink in a
 * temporary folder and signal it. Conditions are awaited with waitUntil; fixed qWait is used only
 * where a test must show that nothing more happens.
 */
#include "IpcEndpoint.h"
#include "IpcFolder.h"
#include "LaunchRequest.h"
#include "Watchdog.h"
#include "zmqIPC_Master.h"

#include "LogCapture.h"
#include "TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

using TestSupport::freePort;
using TestSupport::waitUntil;

namespace {

// Writes an executable shell script. It records its pid in "<dir>/<key>.pids"
// (the key is its last argument) and then sleeps; with ignoreTerm it
// survives SIGTERM and must be killed.
QString writeHelper(const QString &dir, const QString &name, bool ignoreTerm = false)
{
    // The script sits in dir, so the pid file it writes lands in the same folder the test later
    // reads with pidsOf.
    const QString path = dir + QLatin1Char('/') + name;
    QFile file(path);
    // An empty path is returned when the file cannot be created; callers that ignore the result
    // then see no pids appear.
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write("#!/bin/sh\n");
    if (ignoreTerm)
        file.write("trap '' TERM\n");
    // Loops over the positional parameters so that $last ends up holding the final argument, the
    // key; with no arguments $last is empty and the file is named ".pids".
    file.write("for last; do :; done\n");
    // Appending rather than overwriting lets a relaunch under the same key add a second line, so
    // the list size counts launches.
    file.write("echo $$ >> \"$(dirname \"$0\")/$last.pids\"\n");
    // With exec, sleep replaces the shell under the same pid, so the recorded pid is the process
    // the watchdog signals. With ignoreTerm, the shell itself stays the recorded process and
    // loops, so only SIGKILL ends it.
    file.write(ignoreTerm ? "while :; do sleep 0.1; done\n" : "exec sleep 60\n");
    file.close();
    // Owner-only read, write and execute; the execute bit matters because resolveProgram refuses a
    // file without it.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

// A missing file gives an empty list, meaning nothing was launched under that key.
QList<qint64> pidsOf(const QString &dir, const QString &key)
{
    QFile file(dir + QLatin1Char('/') + key + QStringLiteral(".pids"));
    QList<qint64> pids;
    if (!file.open(QIODevice::ReadOnly))
        return pids;
    // The trailing newline leaves an empty last element after split, which the isEmpty check
    // skips.
    for (const QByteArray &line : file.readAll().split('\n'))
        if (!line.isEmpty())
            pids.append(line.toLongLong());
    return pids;
}

bool alive(qint64 pid)
{
    // Signal 0 only tests for existence. EPERM still means the process exists, so only ESRCH
    // counts as gone. A zombie counts as alive here, which is why running() exists.
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno != ESRCH);
}

// Alive and not a zombie: an orphan waits for whoever adopted it to reap it.
bool running(qint64 pid)
{
    // The stat line reads "pid (comm) state ...". For example, "1234 (sleep) S ..." has ')' at
    // index 11 and the state 'S' at index 13, two past it.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // A pid that has been reaped has no stat file, so the failed open reports it as not running.
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The last ')' is searched for because the command name itself may contain ')' or spaces.
    const int close = line.lastIndexOf(')');
    if (close < 0 || close + 2 >= line.size())
        return false;
    const char state = line.at(close + 2);
    // 'Z' is a zombie and 'X' a dead task; any other state letter counts as running.
    return state != 'Z' && state != 'X';
}

// The service's side of the channel, recording what the watchdog says: a
// socket in the private IPC folder of appDir (a folder of its own when none
// is given), made as the service makes it.
struct Hub
{
    // Initializers run in member declaration order, not list order. ownDir is declared first, so
    // its path exists before endpoint reads it.
    explicit Hub(const QString &appDir = QString())
        : port(freePort()),
          endpoint(IpcEndpoint::forFolder(appDir.isEmpty() ? ownDir.path() : appDir, port)),
          master(endpoint)
    {
        // Every message is stored with its sender. Using master as the context object ties the
        // connection's lifetime to master's.
        QObject::connect(&master, &zmqIPC_Connection::messageReceived, &master,
                         [this](const QString &sender, const QString &message) { heard.append({sender, message}); });
        // The folder is made before master.start() so the socket can be bound inside it;
        // refusesAnUnsafeFolder later changes this folder's owner and mode.
        IpcFolder::make(IpcEndpoint::folder(appDir.isEmpty() ? ownDir.path() : appDir));
        master.start();
    }
    // Counts only exact messages from the "watchdog" sender, so a prefix or a different sender
    // does not match.
    int count(const QString &message) const { return heard.count({QStringLiteral("watchdog"), message}); }
    void launch(const QStringList &fields)
    {
        // Builds "launch" followed by the fields, joined with '$'; {"tool", "k"} becomes
        // "launch$tool$k". A field holding '$' would split into extra fields on the other side.
        master.send(QStringLiteral("watchdog"), (QStringList{QStringLiteral("launch")} + fields).join('$'));
    }

    // Stays unused when an appDir is given; it must still be declared first for the initializer
    // order above.
    QTemporaryDir ownDir;
    quint16 port;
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
    void programInFolder_data();
    void programInFolder();
    void resolveProgram();

    void announcesAndPings();
    void waitsForTheFolderThenConnects();
    void refusesAnUnsafeFolder_data();
    void refusesAnUnsafeFolder();
    void oneProcessPerKey();
    void stubbornProcessKilledAfterDelay();
    void unknownProgramAndBadMessages();
    void programAndSignalsEndToEnd();
    void programSaysWhenTheSocketPathIsTooLong();
    void childrenEndWhenWatchdogIsKilled();
    void stubbornChildrenShareOneDeadline();
};

// Rows show that the first field is the program, the rest are args, and the last field is the key;
// with no arguments the program itself is the key.
void tst_Watchdog::launchFields_data()
{
    QTest::addColumn<QString>("fields");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("key");
    QTest::newRow("service's form") << "/opt/k/Cadmill.exe$tcp://127.0.0.1:11223$8554" << true << "/opt/k/Cadmill.exe"
                                    << QStringList{"tcp://127.0.0.1:11223", "8554"} << "8554";
    QTest::newRow("with the bind address")
        << "/opt/k/Cadmill.exe$--bind-address=127.0.0.1$ipc:///opt/k/ipc/11223$8554" << true << "/opt/k/Cadmill.exe"
        << QStringList{"--bind-address=127.0.0.1", "ipc:///opt/k/ipc/11223", "8554"} << "8554";
    QTest::newRow("no arguments") << "tool" << true << "tool" << QStringList() << "tool";
    // "tool$$" splits into "tool", "", ""; both empty args are kept, and the empty last one
    // becomes the key.
    QTest::newRow("empty arguments kept") << "tool$$" << true << "tool" << QStringList{"", ""} << "";
    QTest::newRow("no program") << "" << false << "" << QStringList() << "";
    QTest::newRow("empty program") << "$a$b" << false << "" << QStringList() << "";
}

void tst_Watchdog::launchFields()
{
    QFETCH(QString, fields);
    QFETCH(bool, valid);
    // An empty string is mapped to an empty list on purpose: splitting "" would yield one empty
    // field, which the "empty program" row already covers.
    const auto request = LaunchRequest::fromFields(fields.isEmpty() ? QStringList() : fields.split('$'));
    QCOMPARE(request.has_value(), valid);
    if (!valid)
        return;
    // QTEST compares against the column of that name in the current data row.
    QTEST(request->program, "program");
    QTEST(request->args, "args");
    QTEST(request->key, "key");
}

void tst_Watchdog::programInFolder_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("ownDir");
    QTest::addColumn<QString>("allowed");  // empty: refused
    // Accepted rows yield an absolute path in the own folder with a single separator: "tool" with
    // own folder "/" gives "/tool", not "//tool".
    const QString own = QStringLiteral("/opt/k");
    QTest::newRow("service's form") << "/opt/k/Cadmill.exe" << own << "/opt/k/Cadmill.exe";
    QTest::newRow("bare name") << "Cadmill.exe" << own << "/opt/k/Cadmill.exe";
    QTest::newRow("own dir with trailing slash") << "Cadmill.exe" << "/opt/k/" << "/opt/k/Cadmill.exe";
    QTest::newRow("own dir is root") << "/tool" << "/" << "/tool";
    QTest::newRow("bare name, own dir is root") << "tool" << "/" << "/tool";
    QTest::newRow("name with a space") << "my tool" << own << "/opt/k/my tool";
    // From here on, every row expects refusal. That covers any other directory part, dot or
    // dot-dot segments, doubled slashes, leading dots, control characters, a tilde, and an empty
    // or relative own folder.
    QTest::newRow("shell") << "/bin/sh" << own << "";
    QTest::newRow("other folder") << "/opt/other/Cadmill.exe" << own << "";
    QTest::newRow("own folder's prefix") << "/opt/kk/Cadmill.exe" << own << "";
    QTest::newRow("own folder as a prefix") << "/opt/Cadmill.exe" << own << "";
    QTest::newRow("subfolder") << "/opt/k/bin/Cadmill.exe" << own << "";
    QTest::newRow("relative subfolder") << "bin/Cadmill.exe" << own << "";
    QTest::newRow("dot slash") << "./Cadmill.exe" << own << "";
    QTest::newRow("dot segment") << "/opt/k/./Cadmill.exe" << own << "";
    QTest::newRow("double slash") << "/opt/k//Cadmill.exe" << own << "";
    QTest::newRow("dot-dot out") << "/opt/k/../../bin/sh" << own << "";
    QTest::newRow("dot-dot back in") << "/opt/k/../k/Cadmill.exe" << own << "";
    QTest::newRow("relative dot-dot") << "../k/Cadmill.exe" << own << "";
    QTest::newRow("dot-dot name") << ".." << own << "";
    QTest::newRow("dot name") << "." << own << "";
    QTest::newRow("hidden file") << ".hidden" << own << "";
    QTest::newRow("hidden file by path") << "/opt/k/.hidden" << own << "";
    QTest::newRow("folder only") << "/opt/k/" << own << "";
    QTest::newRow("own folder itself") << "/opt/k" << own << "";
    QTest::newRow("empty") << "" << own << "";
    QTest::newRow("no own folder") << "Cadmill.exe" << "" << "";
    QTest::newRow("relative own folder") << "Cadmill.exe" << "opt/k" << "";
    QTest::newRow("newline") << "Cadmill.exe\nx" << own << "";
    // The explicit size keeps the embedded NUL and the text after it; without it the string would
    // end at the NUL and look like a plain bare name.
    QTest::newRow("nul") << QString::fromUtf8("Cadmill.exe\0/../../bin/sh", 26) << own << "";
    QTest::newRow("tilde") << "~/Cadmill.exe" << own << "";
}

void tst_Watchdog::programInFolder()
{
    QFETCH(QString, program);
    QFETCH(QString, ownDir);
    QTEST(LaunchRequest::programInFolder(program, ownDir), "allowed");
}

void tst_Watchdog::resolveProgram()
{
    // own plays the watchdog's folder, and onPath becomes the only PATH entry, so "other" would be
    // found if PATH were consulted.
    QTemporaryDir own, onPath;
    const QString besideMe = writeHelper(own.path(), QStringLiteral("tool"));
    const QString elsewhere = writeHelper(onPath.path(), QStringLiteral("other"));
    // The hidden file, the subfolder script, the plain folder, the non-executable file and the
    // dangling link each set up one refusal case below.
    writeHelper(own.path(), QStringLiteral(".hidden"));
    QVERIFY(QDir(own.path()).mkdir(QStringLiteral("sub")));
    writeHelper(own.filePath(QStringLiteral("sub")), QStringLiteral("deep"));
    QVERIFY(QDir(own.path()).mkdir(QStringLiteral("folder")));
    QFile plain(own.filePath(QStringLiteral("notexec")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    // A link in the own folder to an executable elsewhere is the usual setup.
    QVERIFY(QFile::link(elsewhere, own.filePath(QStringLiteral("linked"))));
    QVERIFY(QFile::link(own.filePath(QStringLiteral("nothing")), own.filePath(QStringLiteral("dangling"))));
    const QByteArray path = qgetenv("PATH");
    // The scope guard restores PATH on every exit, including the early return of a failed
    // QCOMPARE.
    qputenv("PATH", onPath.path().toLocal8Bit());
    const auto restorePath = qScopeGuard([&] { qputenv("PATH", path); });

    QCOMPARE(LaunchRequest::resolveProgram(QStringLiteral("tool"), own.path()), besideMe);
    QCOMPARE(LaunchRequest::resolveProgram(besideMe, own.path()), besideMe);
    // A link in the own folder is accepted even though its target lies elsewhere, and the returned
    // path is the link's own path.
    QCOMPARE(LaunchRequest::resolveProgram(QStringLiteral("linked"), own.path()), own.filePath(QStringLiteral("linked")));
    // Found only on PATH, or named by a path elsewhere: refused.
    QCOMPARE(LaunchRequest::resolveProgram(QStringLiteral("other"), own.path()), QString());
    QCOMPARE(LaunchRequest::resolveProgram(elsewhere, own.path()), QString());
    // Without an own folder nothing resolves, even a full path to an existing executable.
    QCOMPARE(LaunchRequest::resolveProgram(besideMe, QString()), QString());
    QCOMPARE(LaunchRequest::resolveProgram(QStringLiteral(".hidden"), own.path()), QString());
    QCOMPARE(LaunchRequest::resolveProgram(QStringLiteral("sub/deep"), own.path()), QString());
    QCOMPARE(LaunchRequest::resolveProgram(own.filePath(QStringLiteral("sub/deep")), own.path()), QString());
    QCOMPARE(LaunchRequest::resolveProgram(QStringLiteral("folder"), own.path()), QString());
    QCOMPARE(LaunchRequest::resolveProgram(QStringLiteral("notexec"), own.path()), QString());
    QCOMPARE(LaunchRequest::resolveProgram(QStringLiteral("missing"), own.path()), QString());
    QCOMPARE(LaunchRequest::resolveProgram(QStringLiteral("dangling"), own.path()), QString());
    QCOMPARE(LaunchRequest::resolveProgram(QString(), own.path()), QString());
}

void tst_Watchdog::announcesAndPings()
{
    Hub hub;
    // The Hub has already made its folder, so the watchdog can connect at once.
    Watchdog watchdog(hub.endpoint, QString());
    // A 30 ms interval makes three pings arrive quickly; the checks require "reset" to come first
    // and exactly once.
    watchdog.setPingInterval(30);
    QVERIFY(watchdog.start());
    QVERIFY(waitUntil([&] { return hub.count(QStringLiteral("ping")) >= 3; }));
    QCOMPARE(hub.heard.first(), (QPair<QString, QString>{"watchdog", "reset"}));
    QCOMPARE(hub.count(QStringLiteral("reset")), 1);
}

void tst_Watchdog::waitsForTheFolderThenConnects()
{
    // Started before the service: no folder yet, so nothing to connect to.
    QTemporaryDir appDir;
    const quint16 port = freePort();
    TestSupport::LogCapture log;
    // The endpoint points into appDir, where no IPC folder exists yet.
    Watchdog watchdog(IpcEndpoint::forFolder(appDir.path(), port), appDir.path());
    watchdog.setFolderCheckInterval(20);
    QVERIFY(watchdog.start());
    // start() succeeds while unconnected; the watchdog keeps checking for the folder every 20 ms.
    QVERIFY(!watchdog.isConnected());
    QCOMPARE(log.count(QStringLiteral("Waiting for the service to make its IPC folder %1/ipc").arg(appDir.path())), 1);

    // The service comes up and makes its folder: the watchdog announces itself.
    zmqIPC_Master master(IpcEndpoint::forFolder(appDir.path(), port));
    QList<QString> heard;
    QObject::connect(&master, &zmqIPC_Connection::messageReceived, &master,
                     [&](const QString &sender, const QString &message) { heard.append(sender + ':' + message); });
    // The folder is made the way the service makes it, and make() must report Ready.
    QCOMPARE(IpcFolder::make(IpcEndpoint::folder(appDir.path())).status, IpcFolder::Status::Ready);
    QVERIFY(master.start());
    QVERIFY(waitUntil([&] { return heard.contains(QStringLiteral("watchdog:reset")); }));
    QVERIFY(watchdog.isConnected());
    // Matching by prefix proves the waiting message was not repeated on each 20 ms check.
    QCOMPARE(log.count(QStringLiteral("Waiting for the service to make its IPC folder")), 1);  // said once
}

void tst_Watchdog::refusesAnUnsafeFolder_data()
{
    QTest::addColumn<uint>("owner");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("reason");
    // Both expected reasons are prefixes ending at the mode, so the rest of the log line is not
    // pinned down.
    QTest::newRow("others may enter") << uint(::geteuid()) << 0755 << "can be reached by other users (mode 0755";
    QTest::newRow("group may write") << uint(::geteuid()) << 0770 << "can be reached by other users (mode 0770";
    // Only root can chown a folder to another user, so that row exists only when the test runs as
    // root.
    if (::geteuid() == 0)
        QTest::newRow("another user's") << 65534u << 0700 << "belongs to user id 65534, not to this process's user id 0";
}

void tst_Watchdog::refusesAnUnsafeFolder()
{
    QFETCH(uint, owner);
    QFETCH(int, mode);
    QFETCH(QString, reason);
    // Someone else made the folder and listens in it, posing as the service.
    QTemporaryDir dir;
    // The helper lets the test show that no launch happens while the folder is refused.
    writeHelper(dir.path(), QStringLiteral("helper"));
    Hub hub(dir.path());
    const QByteArray folder = QFile::encodeName(IpcEndpoint::folder(dir.path()));
    QCOMPARE(::chmod(folder.constData(), mode_t(mode)), 0);
    // A gid of -1 leaves the group unchanged; only the owner is set.
    QCOMPARE(::chown(folder.constData(), uid_t(owner), gid_t(-1)), 0);

    TestSupport::LogCapture log;
    Watchdog watchdog(hub.endpoint, dir.path());
    watchdog.setFolderCheckInterval(20);
    QVERIFY(watchdog.start());
    QVERIFY(waitUntil([&] { return log.count(QStringLiteral("Refusing the IPC folder: ")) == 1; }));
    QVERIFY2(log.count(QStringLiteral("Refusing the IPC folder: %1 %2").arg(QString::fromUtf8(folder), reason)) == 1,
             qPrintable(log.lines().join('\n')));
    QTest::qWait(200);  // ten checks more
    QVERIFY(!watchdog.isConnected());
    // The watchdog never sent anything, not even "reset", to the listener in the refused folder.
    QVERIFY(hub.heard.isEmpty());
    // A launch request sent while the folder is refused must start nothing.
    hub.launch({QStringLiteral("helper"), QStringLiteral("k")});
    QTest::qWait(100);
    QVERIFY(pidsOf(dir.path(), QStringLiteral("k")).isEmpty());
    QCOMPARE(log.count(QStringLiteral("Refusing the IPC folder: ")), 1);  // once, not per check

    // Mended by its owner: the watchdog goes on.
    QCOMPARE(::chown(folder.constData(), ::geteuid(), gid_t(-1)), 0);
    QCOMPARE(::chmod(folder.constData(), 0700), 0);
    // Once the folder is mended, "reset" arrives without restarting the watchdog, showing the
    // folder check keeps running after a refusal.
    QVERIFY(waitUntil([&] { return hub.count(QStringLiteral("reset")) == 1; }));
}

void tst_Watchdog::oneProcessPerKey()
{
    QTemporaryDir dir;
    const QString helper = writeHelper(dir.path(), QStringLiteral("streamer"));
    Hub hub;
    Watchdog watchdog(hub.endpoint, dir.path());
    QSignalSpy launched(&watchdog, &Watchdog::launched);
    QSignalSpy ended(&watchdog, &Watchdog::ended);
    QVERIFY(watchdog.start());
    QVERIFY(waitUntil([&] { return hub.count(QStringLiteral("reset")) == 1; }));

    // Two different keys run side by side; the key is the last field.
    hub.launch({helper, hub.endpoint, QStringLiteral("8554")});
    hub.launch({helper, hub.endpoint, QStringLiteral("8555")});
    QVERIFY(waitUntil([&] { return pidsOf(dir.path(), "8554").size() == 1 && pidsOf(dir.path(), "8555").size() == 1; }));
    QCOMPARE(watchdog.runningCount(), 2);
    const qint64 first = pidsOf(dir.path(), "8554").first();
    // pidOf matches the pid the script recorded, because exec keeps that pid for the sleeping
    // process.
    QCOMPARE(watchdog.pidOf(QStringLiteral("8554")), first);

    // A relaunch of 8554 ends the running one first; 8555 is left alone.
    hub.launch({helper, hub.endpoint, QStringLiteral("8554")});
    // Two lines in the pid file mean the successor has started. By then the first process must
    // already be gone, so ending comes before starting.
    QVERIFY(waitUntil([&] { return pidsOf(dir.path(), "8554").size() == 2; }));
    QVERIFY(!alive(first));
    QCOMPARE(ended.count(), 1);
    QCOMPARE(ended.at(0).at(0).toString(), QStringLiteral("8554"));
    QCOMPARE(watchdog.runningCount(), 2);
    // The wait shows that no further launch follows late.
    QTest::qWait(100);
    QCOMPARE(pidsOf(dir.path(), "8554").size(), 2);
    QVERIFY(alive(pidsOf(dir.path(), "8555").first()));

    // Stopping ends every child.
    const QList<qint64> running{pidsOf(dir.path(), "8554").last(), pidsOf(dir.path(), "8555").first()};
    // stopAll must have ended the children by the time it returns, since they are checked
    // immediately afterwards.
    watchdog.stopAll();
    QCOMPARE(watchdog.runningCount(), 0);
    for (qint64 pid : running)
        QVERIFY(!alive(pid));
    // Three launches in total: two first starts and one relaunch.
    QCOMPARE(launched.count(), 3);
}

void tst_Watchdog::stubbornProcessKilledAfterDelay()
{
    QTemporaryDir dir;
    const QString stubborn = writeHelper(dir.path(), QStringLiteral("stubborn"), true);
    Hub hub;
    Watchdog watchdog(hub.endpoint, dir.path());
    // 200 ms between the polite signal and the kill keeps the test short.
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
    // Two requests for the same key must collapse into a single successor.
    QVERIFY(waitUntil([&] { return pidsOf(dir.path(), "k").size() == 2; }));
    QVERIFY(!alive(first));
    QCOMPARE(ended.count(), 1);
    QCOMPARE(watchdog.runningCount(), 1);
    QTest::qWait(100);
    // The wait shows that the second request does not start a third process later.
    QCOMPARE(pidsOf(dir.path(), "k").size(), 2);
}

void tst_Watchdog::unknownProgramAndBadMessages()
{
    QTemporaryDir dir, other;
    const QString helper = writeHelper(dir.path(), QStringLiteral("helper"));
    const QString foreign = writeHelper(other.path(), QStringLiteral("foreign"));
    writeHelper(dir.path(), QStringLiteral(".hidden"));
    TestSupport::LogCapture log;
    Hub hub;
    Watchdog watchdog(hub.endpoint, dir.path());
    watchdog.setPingInterval(20);
    QVERIFY(watchdog.start());
    QVERIFY(waitUntil([&] { return hub.count(QStringLiteral("reset")) == 1; }));

    // Whoever holds the port could ask for anything: only the programs in the
    // watchdog's own folder run.
    const QString pwned = dir.filePath(QStringLiteral("pwned"));
    // Five refused requests: an absolute path outside the folder, a bare name found only on PATH,
    // a dot-dot path leading back into the folder, a program in another folder, and a hidden name.
    for (const QStringList &request : {QStringList{"/bin/sh", "-c", "touch " + pwned, "k1"},
                                       QStringList{"sh", "-c", "touch " + pwned, "k2"},
                                       QStringList{dir.path() + "/../" + QFileInfo(dir.path()).fileName() + "/helper", "k3"},
                                       QStringList{foreign, "k4"},
                                       QStringList{".hidden", "k5"}})
        hub.launch(request);

    // Malformed or unexpected messages: empty, launch with no or empty fields, an unknown program,
    // an unknown command, version messages with and without fields, 500 separators, and invalid
    // UTF-8.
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
    // A fresh ping after all that junk shows the watchdog is still serving.
    QVERIFY(waitUntil([&] { return hub.count(QStringLiteral("ping")) > pings; }));
    QVERIFY(!QFile::exists(pwned));
    for (const QString key : {"k3", "k4", "k5"})
        QVERIFY(pidsOf(dir.path(), key).isEmpty() && pidsOf(other.path(), key).isEmpty());
    QCOMPARE(log.count(QStringLiteral("Refusing to launch /bin/sh: not a program of %1").arg(dir.path())), 1);
    // Four refusals in total; the bare "sh" is not among them, because it is reported as not found
    // (see below).
    QCOMPARE(log.count(QStringLiteral("Refusing to launch ")), 4);
    // A bare name is looked for in the folder only, never on PATH.
    QCOMPARE(log.count(QStringLiteral("Cannot launch sh: no such executable")), 1);
    // The service's own form, a full path into the folder, is run.
    hub.launch({helper, QStringLiteral("full")});
    QVERIFY(waitUntil([&] { return pidsOf(dir.path(), "full").size() == 1; }));
    QCOMPARE(watchdog.runningCount(), 2);
}

void tst_Watchdog::programAndSignalsEndToEnd()
{
    // The program itself, called through a symlink in a folder of its own: a
    // bare name is found in that folder, not in the build folder.
    TestSupport::AppDir dir(QStringLiteral("korva-watchdog"));
    // The AppDir is expected to hold a link to the built program in a folder of its own.
    QVERIFY(dir.isValid());
    // The helper takes the program name the service uses, so the bare name in the launch below
    // resolves to it.
    writeHelper(dir.path(), QStringLiteral("Cadmill.exe"));
    Hub hub(dir.path());
    const QString port = QString::number(hub.port);

    QProcess watchdog;
    watchdog.setProcessChannelMode(QProcess::MergedChannels);
    watchdog.start(dir.programPath(), {QStringLiteral("--port"), port});
    QVERIFY(watchdog.waitForStarted());
    QVERIFY(waitUntil([&] { return hub.count(QStringLiteral("reset")) == 1; }));
    // The version message is expected to be printed by the program, which the output check below
    // confirms.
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
    // It found the service's socket in its own folder under the port's name.
    QVERIFY2(output.contains(QStringLiteral("korva-watchdog: Watching for the service at ipc://%1/ipc/%2")
                                 .arg(dir.path(), port)),
             qPrintable(output));

    // --help must print usage to standard output and exit with 0.
    QProcess help;
    help.start(dir.programPath(), {QStringLiteral("--help")});
    QVERIFY(help.waitForFinished(10000));
    QCOMPARE(help.exitCode(), 0);
    QVERIFY(help.readAllStandardOutput().contains("at most one process per key"));
}

void tst_Watchdog::programSaysWhenTheSocketPathIsTooLong()
{
    // Installed so deep that the socket path cannot be: a clear error, at once.
    QTemporaryDir base;
    QString deep = base.path();
    // Path segments are added until the folder path reaches at least 110 characters; appending
    // "/ipc/11223" then exceeds the 107 bytes that a Linux Unix-socket path can hold alongside its
    // terminating NUL.
    while (deep.size() < 110)
        deep += QStringLiteral("/deeper");
    QVERIFY(QDir().mkpath(deep));
    // A symlink to the built binary places the program in the deep folder, the same way AppDir
    // does.
    QVERIFY(QFile::link(TestSupport::binDir() + QStringLiteral("/korva-watchdog"), deep + QStringLiteral("/korva-watchdog")));
    QProcess watchdog;
    watchdog.start(deep + QStringLiteral("/korva-watchdog"), {QStringLiteral("--port"), QStringLiteral("11223")});
    QVERIFY(watchdog.waitForFinished(10000));
    // Exit code 1 must come at once, rather than the program waiting for a folder that can never
    // hold a socket.
    QCOMPARE(watchdog.exitCode(), 1);
    const QString path = deep + QStringLiteral("/ipc/11223");
    const QString errors = QString::fromUtf8(watchdog.readAllStandardError());
    QVERIFY2(errors.contains(QStringLiteral("IPC socket path too long: %1 bytes where the system allows 107: %2")
                                 .arg(QFile::encodeName(path).size())
                                 .arg(path)),
             qPrintable(errors));
    QVERIFY2(errors.contains(QStringLiteral("cannot open the IPC channel ipc://%1").arg(path)), qPrintable(errors));
}

namespace {

// The watchdog program, called through a symlink in a temporary folder,
// talking to a hub of the test's own.
struct WatchdogProgram
{
    // dir is declared before hub, so the folder exists by the time hub makes its IPC folder there.
    WatchdogProgram() : dir(QStringLiteral("korva-watchdog")), hub(dir.path())
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
    }
    bool start()
    {
        process.start(dir.programPath(), {QStringLiteral("--port"), QString::number(hub.port)});
        // The program counts as started only once "reset" arrives; launch requests sent earlier
        // could go unheard.
        return process.waitForStarted() && waitUntil([&] { return hub.count(QStringLiteral("reset")) == 1; });
    }
    // Launches `name` from the folder under each key; returns their pids.
    QList<qint64> launchAll(const QString &name, const QStringList &keys)
    {
        QList<qint64> pids;
        for (const QString &key : keys)
            hub.launch({name, key});
        // On timeout the empty list is returned, so a caller's size check fails rather than it
        // indexing missing pids.
        if (!waitUntil([&] {
                for (const QString &key : keys)
                    if (pidsOf(dir.path(), key).size() != 1)
                        return false;
                return true;
            }))
            return pids;
        // Each key has exactly one pid here, because the wait required it.
        for (const QString &key : keys)
            pids.append(pidsOf(dir.path(), key).first());
        return pids;
    }

    TestSupport::AppDir dir;
    Hub hub;
    QProcess process;
};

} // namespace

void tst_Watchdog::childrenEndWhenWatchdogIsKilled()
{
    WatchdogProgram watchdog;
    QVERIFY(watchdog.dir.isValid());
    writeHelper(watchdog.dir.path(), QStringLiteral("Cadmill.exe"));
    QVERIFY(watchdog.start());
    const QList<qint64> children = watchdog.launchAll(QStringLiteral("Cadmill.exe"), {"8554", "8555"});
    QCOMPARE(children.size(), 2);
    for (qint64 pid : children)
        QVERIFY(running(pid));

    // No chance to clean up: the kernel tells the children.
    ::kill(pid_t(watchdog.process.processId()), SIGKILL);
    QVERIFY(watchdog.process.waitForFinished(10000));
    // running() is used instead of alive(): orphaned children can linger as zombies until whoever
    // adopted them reaps them.
    QVERIFY(waitUntil([&] { return !running(children.at(0)) && !running(children.at(1)); }));
}

void tst_Watchdog::stubbornChildrenShareOneDeadline()
{
    WatchdogProgram watchdog;
    QVERIFY(watchdog.dir.isValid());
    writeHelper(watchdog.dir.path(), QStringLiteral("stubborn"), true);
    QVERIFY(watchdog.start());
    const QList<qint64> children = watchdog.launchAll(QStringLiteral("stubborn"), {"a", "b", "c"});
    QCOMPARE(children.size(), 3);
    QTest::qWait(100);  // let the shells install their traps

    // SIGTERM to all, SIGKILL to all 3 s later: about 3 s, not 3 s apiece.
    QElapsedTimer elapsed;
    elapsed.start();
    ::kill(pid_t(watchdog.process.processId()), SIGTERM);
    QVERIFY(watchdog.process.waitForFinished(20000));
    const qint64 took = elapsed.elapsed();
    QCOMPARE(watchdog.process.exitCode(), 0);
    // At least 2900 ms shows the kill delay was honoured. Under 6000 ms rules out three sequential
    // 3 s deadlines, which would take about 9 s.
    QVERIFY2(took >= 2900 && took < 6000, qPrintable(QString::number(took)));
    for (qint64 pid : children)
        QVERIFY(!running(pid));
    const QString output = QString::fromUtf8(watchdog.process.readAll());
    // Each of the three children must be reported as ended exactly once.
    QCOMPARE(output.count(QStringLiteral("Ended process ")), 3);
}

// Provides a QCoreApplication event loop, which the timers, sockets and QSignalSpy need; the moc
// include is required because tst_Watchdog is declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_Watchdog)
#include "tst_watchdog.moc"
