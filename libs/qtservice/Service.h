#pragma once

#include <QObject>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>

class QCoreApplication;
class QSocketNotifier;

namespace QtService {

class SystemdNotifier;

// A control terminal attached to a running service. The standard backend
// attaches none; a backend that does hands them to terminalConnected.
class Terminal : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
};

// A small service framework: runs a program as a system service under a
// process supervisor (systemd, runit, a terminal) in the foreground. It owns
// the application object, calls the callbacks in order and turns the
// supervisor's signals into callbacks on the event loop:
//   SIGTERM, SIGINT -> onStop     SIGHUP -> onReload
//   SIGUSR1 -> onPause            SIGUSR2 -> onResume
// Under systemd (NOTIFY_SOCKET set) it also reports readiness, the stop and
// the event loop's liveness (SystemdNotifier).
class Service : public QObject
{
    Q_OBJECT
public:
    enum class CommandResult {
        Completed = 0,  // the callback finished its work
        Pending = 1,    // it goes on; the service reports the end by a signal
    };
    Q_ENUM(CommandResult)

    // Creates the application object from argc/argv; flags are handed to it.
    Service(int &argc, char **argv, int flags = 0);
    ~Service() override;

    // Verifies the command, runs pre-start and start, then the event loop.
    // Returns the process exit code.
    int exec();

    // Name of the backend that runs the service.
    QString backend() const;

    // A one-line description of how the service is doing, asked for each
    // time the supervisor is told (systemd's STATUS=).
    void setStatusSource(std::function<QString()> source);

    // Whether a stop is under way (tests and diagnostics).
    bool isStopping() const { return m_stopping; }

signals:
    // Completes a pending stop with the given exit code.
    void stopped(int exitCode);

protected slots:
    // A control terminal connected. The base implementation refuses it.
    virtual void terminalConnected(QtService::Terminal *terminal);
    virtual bool preStartService();
    virtual CommandResult onStart() = 0;
    virtual CommandResult onStop(int &exitCode);
    virtual CommandResult onReload();
    virtual CommandResult onPause();
    virtual CommandResult onResume();
    // A named callback with arguments; the base knows none and returns an
    // invalid value.
    virtual QVariant onCallback(const QByteArray &kind, const QVariantList &args);
    virtual bool verifyCommand(const QStringList &arguments);

public slots:
    // Asks the service to stop as if the supervisor had sent SIGTERM.
    void requestStop();

private:
    void handleSignal();
    void finishStop(int exitCode);

    std::unique_ptr<QCoreApplication> m_app;
    QSocketNotifier *m_signalNotifier = nullptr;
    SystemdNotifier *m_notifier = nullptr;
    bool m_stopping = false;
    bool m_finished = false;
};

} // namespace QtService
