/*
 * Adapts the service framework's callbacks to App: the constructor creates the App and a status
 * source, start, stop and reload pass through to it, and pause and resume change nothing.
 */
#include "ServiceMgr.h"

#include "App.h"
#include "Metrics.h"
#include "StatusLine.h"

#include <QDebug>
#include <QTimer>

ServiceMgr::ServiceMgr(int &argc, char **argv)
    : QtService::Service(argc, argv),
      m_app(new App())
{
    // The lambda is called at every status send, so each line reflects the metrics and the clock
    // at that moment.
    setStatusSource([] { return StatusLine::build(Metrics::instance(), Metrics::instance().nowMs()); });
}

ServiceMgr::~ServiceMgr()
{
    delete m_app;
}

bool ServiceMgr::preStartService()
{
    qDebug() << "Backend: " << backend();
    return true;
}

ServiceMgr::CommandResult ServiceMgr::onStart()
{
    m_app->start();
    return CommandResult::Completed;
}

ServiceMgr::CommandResult ServiceMgr::onStop(int &exitCode)
{
    Q_UNUSED(exitCode)
    m_app->stop();
    // Give the components a second to finish, then report the stop complete.
    QTimer::singleShot(1000, Qt::PreciseTimer, this, [this] { emit stopped(0); });
    // Pending: the stop finishes only when the timer emits stopped with exit code 0, whatever
    // exitCode holds.
    return CommandResult::Pending;
}

ServiceMgr::CommandResult ServiceMgr::onReload()
{
    m_app->reload();
    return CommandResult::Completed;
}

ServiceMgr::CommandResult ServiceMgr::onPause()
{
    return CommandResult::Completed;
}

ServiceMgr::CommandResult ServiceMgr::onResume()
{
    return CommandResult::Completed;
}

bool ServiceMgr::verifyCommand(const QStringList &arguments)
{
    qDebug() << "Args: " << arguments;
    return true;
}
