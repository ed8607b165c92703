#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

#include <functional>

namespace TestSupport {

// Folder of the built executables (build/bin).
QString binDir();

// A free TCP port on 127.0.0.1 at the time of the call.
quint16 freePort();

// Runs the event loop until pred() holds or timeoutMs passes; returns pred().
bool waitUntil(const std::function<bool()> &pred, int timeoutMs = 10000);

// "1:1,2:0" for {1: 1, 2: 0}: maps in data tables stay readable.
QString mapText(const QMap<int, int> &map);

// Moves every stream of a site description (as in examples/site.json) to an
// out port that is free now, so that the site can come up beside other tests.
void moveStreamsToFreePorts(QJsonObject &site);

// A temporary application folder holding a symlink to one of the built
// executables; the symlink makes the folder the program's home.
class AppDir
{
public:
    explicit AppDir(const QString &program = QStringLiteral("korva-service"));

    bool isValid() const { return m_dir.isValid() && m_linked; }
    QString path() const { return m_dir.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }
    QString programPath() const;

    // Writes settings.ini with the given top-level keys (values written as-is).
    void writeIni(const QVariantMap &values) const;
    // Links another built executable into the folder (watchdog, streamer...).
    bool linkProgram(const QString &program, const QString &asName = QString()) const;

    QString log() const;
    QStringList logLines() const;

private:
    QTemporaryDir m_dir;
    QString m_program;
    bool m_linked = false;
};

// A running korva-service (or any program in an AppDir) as a child process.
class ServiceProcess
{
public:
    explicit ServiceProcess(const AppDir &dir, const QStringList &args = {});
    ~ServiceProcess();

    bool start();
    // Waits for a log line containing the text; returns true when it appeared.
    bool waitForLog(const QString &text, int timeoutMs = 10000) const;
    // Number of log lines containing the text.
    int countLog(const QString &text) const;
    // Sends the signal (SIGTERM by default) and waits; returns the exit
    // code, or -1 if the process crashed or had to be killed.
    int terminate(int timeoutMs = 10000, int signo = 15);
    void kill();
    qint64 pid() const { return m_process.processId(); }
    QProcess &process() { return m_process; }

private:
    const AppDir &m_dir;
    QStringList m_args;
    QProcess m_process;
};

} // namespace TestSupport
