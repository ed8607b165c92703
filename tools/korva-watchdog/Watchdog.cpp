#include "Watchdog.h"

#include "ChildProcess.h"
#include "IpcEndpoint.h"
#include "IpcFolder.h"
#include "zmqIPC_Slave.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QFileInfo>

namespace {

const QChar kSeparator = QLatin1Char('$');

QString describe(const QString &program, const QStringList &args)
{
    return (QStringList{program} + args).join(QLatin1Char(' '));
}

} // namespace

Watchdog::Watchdog(const QString &endpoint, const QString &ownDir, QObject *parent)
    : QObject(parent), m_slave(new zmqIPC_Slave(endpoint, QStringLiteral("watchdog"), this)), m_ownDir(ownDir)
{
    const QString socketPath = IpcEndpoint::socketPath(endpoint);
    if (!socketPath.isEmpty())
        m_ipcFolder = QFileInfo(socketPath).path();
    m_pingTimer.setInterval(5000);
    connect(&m_pingTimer, &QTimer::timeout, this, [this] { m_slave->send(QStringLiteral("ping")); });
    connect(m_slave, &zmqIPC_Connection::messageReceived, this, &Watchdog::handleMessage);
    m_folderTimer.setInterval(1000);
    connect(&m_folderTimer, &QTimer::timeout, this, &Watchdog::checkFolder);
}

Watchdog::~Watchdog()
{
    stopAll();
    m_slave->stop();
}

bool Watchdog::start()
{
    const QString problem = IpcEndpoint::problem(m_slave->endpoint());
    if (!problem.isEmpty()) {
        qInfo().noquote() << problem;
        return false;
    }
    if (m_ipcFolder.isEmpty())
        return connectToService();
    m_folderTimer.start();
    checkFolder();
    return true;
}

bool Watchdog::isConnected() const
{
    return m_slave->isRunning();
}

void Watchdog::checkFolder()
{
    const IpcFolder::Result folder = IpcFolder::check(m_ipcFolder);
    if (folder.status == IpcFolder::Status::Ready) {
        m_folderTimer.stop();
        m_folderProblem.clear();
        if (!connectToService())
            qInfo().noquote() << QStringLiteral("Cannot connect to %1").arg(m_slave->endpoint());
        return;
    }
    if (folder.reason == m_folderProblem)
        return;
    m_folderProblem = folder.reason;
    if (folder.status == IpcFolder::Status::Missing)
        qInfo().noquote() << QStringLiteral("Waiting for the service to make its IPC folder %1").arg(m_ipcFolder);
    else
        qInfo().noquote() << QStringLiteral("Refusing the IPC folder: %1").arg(folder.reason);
}

bool Watchdog::connectToService()
{
    if (!m_slave->start())
        return false;
    m_slave->send(QStringLiteral("reset"));
    m_pingTimer.start();
    return true;
}

qint64 Watchdog::pidOf(const QString &key) const
{
    const auto it = m_children.constFind(key);
    return it == m_children.cend() ? 0 : it->process->processId();
}

void Watchdog::handleMessage(const QString &, const QString &message)
{
    const QStringList fields = message.split(kSeparator);
    const QString &command = fields.first();
    if (command == QLatin1String("launch")) {
        const auto request = LaunchRequest::fromFields(fields.mid(1));
        if (!request) {
            qInfo().noquote() << "Ignoring a launch without a program";
            return;
        }
        launch(*request);
    } else if (command == QLatin1String("version")) {
        qInfo().noquote() << QStringLiteral("Version of %1: %2").arg(fields.value(1), fields.mid(2).join(kSeparator));
    } else if (command == QLatin1String("pong")) {
        // The service is alive; nothing else to do.
    } else if (command == QLatin1String("kill")) {
        qInfo().noquote() << "The service does not know this watchdog (kill); still running";
    } else {
        qInfo().noquote() << QStringLiteral("Ignoring message: %1").arg(message.left(200));
    }
}

void Watchdog::launch(const LaunchRequest &request)
{
    const auto it = m_children.find(request.key);
    if (it == m_children.end()) {
        startChild(request);
        return;
    }
    // One process per key: the running one ends before the new one starts.
    const bool ending = it->next.has_value();
    it->next = request;
    if (ending)
        return;
    qInfo().noquote() << QStringLiteral("Relaunch of %1: ending process %2 first")
                             .arg(request.key, QString::number(it->process->processId()));
    it->process->terminate();
    it->killTimer->start(m_killDelayMs);
}

void Watchdog::startChild(const LaunchRequest &request)
{
    // Whoever holds the IPC port can ask for a launch: only the programs
    // beside the watchdog are ever run.
    if (LaunchRequest::programInFolder(request.program, m_ownDir).isEmpty()) {
        qInfo().noquote() << QStringLiteral("Refusing to launch %1: not a program of %2")
                                 .arg(request.program.left(200), m_ownDir);
        return;
    }
    const QString program = LaunchRequest::resolveProgram(request.program, m_ownDir);
    if (program.isEmpty()) {
        qInfo().noquote() << QStringLiteral("Cannot launch %1: no such executable").arg(request.program.left(200));
        return;
    }

    auto *process = new ChildProcess(this);
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->setProgram(program);
    process->setArguments(request.args);
    process->setWorkingDirectory(QFileInfo(program).absolutePath());

    auto *killTimer = new QTimer(process);
    killTimer->setSingleShot(true);
    connect(killTimer, &QTimer::timeout, process, [process, key = request.key] {
        qInfo().noquote() << QStringLiteral("Process %1 of %2 ignored the request to end; killing it")
                                 .arg(QString::number(process->processId()), key);
        process->kill();
    });
    connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this, process, key = request.key](int code, QProcess::ExitStatus status) {
                qInfo().noquote() << QStringLiteral("Process of %1 ended (%2 %3)")
                                         .arg(key, status == QProcess::NormalExit ? QStringLiteral("exit code")
                                                                                  : QStringLiteral("crashed, code"),
                                              QString::number(code));
                childGone(key, process);
            });
    connect(process, &QProcess::errorOccurred, this, [this, process, key = request.key](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;  // the other errors are followed by finished()
        qInfo().noquote() << QStringLiteral("Cannot launch %1: %2").arg(process->program(), process->errorString());
        childGone(key, process);
    });

    m_children.insert(request.key, Child{process, killTimer, std::nullopt});
    process->start();
    if (process->state() != QProcess::NotRunning) {
        qInfo().noquote() << QStringLiteral("Launched %1 (key %2, pid %3)")
                                 .arg(describe(program, request.args), request.key, QString::number(process->processId()));
        emit launched(request.key, process->processId());
    }
}

void Watchdog::childGone(const QString &key, QProcess *process)
{
    process->disconnect(this);
    process->deleteLater();
    const auto it = m_children.find(key);
    if (it == m_children.end() || it->process != process)
        return;
    const std::optional<LaunchRequest> next = it->next;
    m_children.erase(it);
    emit ended(key);
    if (next)
        startChild(*next);
}

void Watchdog::stopAll()
{
    const QHash<QString, Child> children = m_children;
    m_children.clear();
    for (const Child &child : children) {
        child.process->disconnect(this);
        child.process->terminate();
    }
    // One deadline for all of them: a stubborn child does not add its 3 s
    // to the next one's.
    const QDeadlineTimer termDeadline(m_killDelayMs);
    std::optional<QDeadlineTimer> killDeadline;
    for (auto it = children.cbegin(); it != children.cend(); ++it) {
        QProcess *process = it->process;
        const qint64 pid = process->processId();
        if (process->state() != QProcess::NotRunning && !process->waitForFinished(int(termDeadline.remainingTime()))) {
            process->kill();
            if (!killDeadline)
                killDeadline = QDeadlineTimer(1000);
            process->waitForFinished(int(killDeadline->remainingTime()));
        }
        qInfo().noquote() << QStringLiteral("Ended process %1 of %2").arg(QString::number(pid), it.key());
        delete process;
    }
}
