/*
 * Runs a program as a supervised service. The constructor creates the application object, the
 * systemd notifier and a self-pipe whose read end a socket notifier watches. Signal handlers only
 * write the signal number into the pipe; handleSignal reads it later on the event loop and calls
 * the matching virtual callback. exec checks the command, runs pre-start and start, reports
 * readiness and then runs the loop. A stop passes through requestStop once, and finishStop ends
 * the loop at most once.
 */
#include "Service.h"
#include "SystemdNotifier.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace QtService {

namespace {

// Self-pipe: the async-signal-safe handler writes the signal number, the
// event loop reads it through a socket notifier.
int signalPipe[2] = {-1, -1};
const int handledSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2};

// Signal numbers fit in one byte. errno is saved and restored because the handler may interrupt
// code between a failing call and its reading of errno.
void onSignal(int signo)
{
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    // A full pipe only loses a repeated signal; nothing to do about it here.
    [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

bool installSignalPipe()
{
    // The pipe is created once per process; a later Service reuses it.
    if (signalPipe[0] < 0) {
        // Non-blocking, so a full pipe makes the handler's write fail instead of hanging inside
        // the handler, and the read loop in handleSignal ends once the pipe is drained.
        if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
    }
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Calls interrupted by these signals resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (int signo : handledSignals)
        ::sigaction(signo, &action, nullptr);
    return true;
}

void restoreSignals()
{
    for (int signo : handledSignals)
        ::signal(signo, SIG_DFL);
}

} // namespace

Service::Service(int &argc, char **argv, int flags)
    : m_app(new QCoreApplication(argc, argv, flags))
{
    m_notifier = new SystemdNotifier(this);
    if (installSignalPipe()) {
        m_signalNotifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
        connect(m_signalNotifier, &QSocketNotifier::activated, this, &Service::handleSignal);
    }
    // Queued, so finishStop runs from the event loop after the code emitting stopped has returned.
    connect(this, &Service::stopped, this, &Service::finishStop, Qt::QueuedConnection);
}

Service::~Service()
{
    // Signals arriving after this point take their default action instead of queuing bytes that no
    // notifier reads.
    restoreSignals();
    delete m_signalNotifier;
    m_signalNotifier = nullptr;
}

int Service::exec()
{
    QStringList arguments = QCoreApplication::arguments();
    if (!arguments.isEmpty())
        arguments.removeFirst();
    if (!verifyCommand(arguments))
        return EXIT_FAILURE;
    if (!preStartService())
        return EXIT_FAILURE;
    onStart();
    // QCoreApplication::exit does nothing before the loop runs, so a stop finished inside onStart
    // must end here.
    if (m_finished)  // stopped from within start
        return 0;
    // The start callback has done its work: a Type=notify unit is up now.
    m_notifier->notifyReady();
    return QCoreApplication::exec();
}

void Service::setStatusSource(std::function<QString()> source)
{
    m_notifier->setStatusSource(std::move(source));
}

QString Service::backend() const
{
    return QStringLiteral("standard");
}

void Service::terminalConnected(Terminal *terminal)
{
    if (terminal)
        terminal->deleteLater();
}

bool Service::preStartService()
{
    return true;
}

Service::CommandResult Service::onStop(int &)
{
    return CommandResult::Completed;
}

Service::CommandResult Service::onReload()
{
    return CommandResult::Completed;
}

Service::CommandResult Service::onPause()
{
    return CommandResult::Completed;
}

Service::CommandResult Service::onResume()
{
    return CommandResult::Completed;
}

QVariant Service::onCallback(const QByteArray &, const QVariantList &)
{
    return QVariant();
}

bool Service::verifyCommand(const QStringList &)
{
    return true;
}

void Service::requestStop()
{
    if (m_stopping)
        return;  // a stop is under way; a second request changes nothing
    m_stopping = true;
    m_notifier->notifyStopping();
    int exitCode = 0;
    // A Pending result leaves m_stopping set, so repeated SIGTERMs are ignored until stopped(code)
    // arrives.
    if (onStop(exitCode) == CommandResult::Completed)
        finishStop(exitCode);
    // Pending: the service emits stopped(code) when it is done.
}

void Service::handleSignal()
{
    unsigned char byte = 0;
    // Reads every byte queued since the notifier fired, so several signals arriving together are
    // each handled, in order.
    while (::read(signalPipe[0], &byte, 1) == 1) {
        switch (byte) {
        case SIGTERM:
        case SIGINT:
            requestStop();
            break;
        case SIGHUP:
            if (!m_stopping)  // nothing left to reload
                onReload();
            break;
        case SIGUSR1:
            onPause();
            break;
        case SIGUSR2:
            onResume();
            break;
        default:
            break;
        }
    }
}

void Service::finishStop(int exitCode)
{
    if (m_finished)
        return;
    m_finished = true;
    QCoreApplication::exit(exitCode);
}

} // namespace QtService
