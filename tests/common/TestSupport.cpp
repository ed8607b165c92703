/*
 * Helpers shared by the process-level tests: finding built programs, picking ports, and polling
 * while the event loop runs. AppDir is a temporary home folder holding a program symlink, its
 * settings.ini and its Service.txt log. ServiceProcess runs that program as a child whose output
 * is forwarded to the test's own.
 */
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTextStream>
#include <QThread>

#include <signal.h>

namespace TestSupport {

QString binDir()
{
    const QByteArray env = qgetenv("KORVA_BIN_DIR");
    // A non-empty KORVA_BIN_DIR in the environment takes precedence over the folder compiled in.
    return env.isEmpty() ? QStringLiteral(KORVA_BIN_DIR) : QString::fromLocal8Bit(env);
}

// A port the kernel hands out itself (bind to 0) comes from the ephemeral
// range, where the tests' own client connections take their local ports too:
// under a parallel run such a port is soon held by some connection, and a
// server that binds it a moment later fails. Pick from below that range,
// free on every address.
quint16 freePort()
{
    int firstEphemeral = 32768;
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly)) {
        const int low = range.readAll().simplified().split(' ').value(0).toInt();
        // A lower bound of 12000 or less is ignored and 32768 kept, so the random range below
        // always spans more than 2000 ports.
        if (low > 12000)
            firstEphemeral = low;
    }
    for (int attempt = 0; attempt < 200; ++attempt) {
        // For example, with the ephemeral range starting at 32768 the port falls in 10000..32767.
        // The probe listen on all addresses is released again when server goes out of scope.
        const quint16 port = quint16(10000 + QRandomGenerator::global()->bounded(firstEphemeral - 10000));
        QTcpServer server;
        if (server.listen(QHostAddress::Any, port))
            return port;
    }
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

bool waitUntil(const std::function<bool()> &pred, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // pred is checked once more after the deadline, so a condition met during the last sleep still
    // counts.
    while (!pred()) {
        if (deadline.hasExpired())
            return pred();
        // Events are processed for up to 10 ms, then the thread sleeps 5 ms, so servers living in
        // this process keep working while the test waits.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

QString mapText(const QMap<int, int> &map)
{
    QStringList items;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        items << QStringLiteral("%1:%2").arg(it.key()).arg(it.value());
    return items.join(QLatin1Char(','));
}

void moveStreamsToFreePorts(QJsonObject &site)
{
    QJsonArray streams = site.value("streams").toArray();
    for (int i = 0; i < streams.size(); ++i) {
        QJsonObject stream = streams.at(i).toObject();
        stream.insert("out_port", freePort());
        streams.replace(i, stream);
    }
    site.insert("streams", streams);
}

AppDir::AppDir(const QString &program)
    : m_program(program)
{
    m_linked = m_dir.isValid() && linkProgram(program);
}

QString AppDir::programPath() const
{
    return m_dir.filePath(m_program);
}

bool AppDir::linkProgram(const QString &program, const QString &asName) const
{
    const QString target = binDir() + QLatin1Char('/') + program;
    // QFile::link does not replace an existing name, so each name can be linked only once per
    // folder.
    return QFile::link(target, m_dir.filePath(asName.isEmpty() ? program : asName));
}

void AppDir::writeIni(const QVariantMap &values) const
{
    QFile file(filePath(QStringLiteral("settings.ini")));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    QTextStream out(&file);
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        out << it.key() << '=' << it.value().toString() << '\n';
}

QString AppDir::log() const
{
    QFile file(filePath(QStringLiteral("Service.txt")));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

QStringList AppDir::logLines() const
{
    // Empty lines, including the one after the final newline, are dropped.
    return log().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

ServiceProcess::ServiceProcess(const AppDir &dir, const QStringList &args)
    : m_dir(dir), m_args(args)
{
    m_process.setWorkingDirectory(dir.path());
    m_process.setProcessChannelMode(QProcess::ForwardedChannels);
}

ServiceProcess::~ServiceProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool ServiceProcess::start()
{
    m_process.start(m_dir.programPath(), m_args);
    return m_process.waitForStarted(10000);
}

bool ServiceProcess::waitForLog(const QString &text, int timeoutMs) const
{
    return waitUntil([&] { return m_dir.log().contains(text); }, timeoutMs);
}

int ServiceProcess::countLog(const QString &text) const
{
    // Counts every occurrence in the whole log, so a text appearing twice on one line counts
    // twice.
    return m_dir.log().count(text);
}

int ServiceProcess::terminate(int timeoutMs, int signo)
{
    // A process that has already ended gives its last exit code, and no signal is sent.
    if (m_process.state() == QProcess::NotRunning)
        return m_process.exitCode();
    ::kill(pid_t(m_process.processId()), signo);
    // A process still running after the timeout is killed and reported as -1.
    if (!m_process.waitForFinished(timeoutMs)) {
        kill();
        return -1;
    }
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

void ServiceProcess::kill()
{
    m_process.kill();
    m_process.waitForFinished(5000);
}

} // namespace TestSupport
