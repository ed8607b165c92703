#include "App.h"

#include "Config.h"
#include "IPlugin.h"
#include "CommandManager.h"
#include "HttpEvents.h"
#include "RTSPProcessMgr.h"
#include "VideoServer.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QPluginLoader>

#include <cstdlib>

App::App()
    : QObject(nullptr)
{
    // Seeded once per process; the Central link's instance number and other
    // random values rely on it.
    std::srand(uint(QDateTime::currentMSecsSinceEpoch() / 1000));
}

App::~App()
{
    // Plugins are never deleted nor unloaded; the list goes, they stay.
    plugins.clear();
    stopHttpEvents();
    stopVideoServer();
    stopCommandManager();
    delete rtspManager;
}

void App::start()
{
    qDebug() << "Service started";
    Config::instance().load();
    startComponents();
    running = true;
}

void App::stop()
{
    qDebug() << "Stopping service";
    running = false;
    stopComponents();
}

void App::reload()
{
    if (!running)
        return;  // before the start or after the stop: nothing to restart
    qDebug() << "Reloading settings.ini and settings.db";
    Config::instance().load();
    restartComponents();
    // A push leaves the link alone (it brought the push); a reload is what
    // an installer sends after changing Central's address, ports or the id,
    // which the link reads only when it starts.
    stopCommandManager();
    startCommandManager();
}

void App::startComponents()
{
    loadPlugins();
    startPlugins();
    loadListenPlan();
    startVideoServer();
    startHttpEvents();
    startCommandManager();
    startRtspManager();
}

void App::stopComponents()
{
    stopPlugins();
    stopHttpEvents();
    stopVideoServer();
    if (rtspManager)
        rtspManager->stop();
    // The Central link goes too: its worker thread ends cleanly while the
    // event loop still runs, rather than being torn down at process exit.
    stopCommandManager();
}

void App::restartComponents()
{
    stopVideoServer();
    stopHttpEvents();
    restartPlugins();
    if (rtspManager)
        rtspManager->restart();
    // Read again each time: a renewed certificate is taken up by a reload.
    loadListenPlan();
    startVideoServer();
    startHttpEvents();
}

void App::handleConfigUpdated()
{
    Config::instance().load();
    restartComponents();
}

void App::handlePingError()
{
    qDebug() << "Registering service to Central";
    if (commandManager)
        commandManager->registerService();
}

void App::handleVideoServerStarted(quint16 port)
{
    qDebug() << QStringLiteral("VideoServer started on port %1").arg(port);
}

void App::handleVideoServerStopped()
{
    qDebug() << "VideoServer stopped";
}

void App::handleVideoServerError(const QString &msg)
{
    qDebug() << QStringLiteral("VideoServer error: %1").arg(msg);
}

void App::handleHttpEventsStarted(int port)
{
    qDebug() << QStringLiteral("HttpEvents started on port %1").arg(port);
}

void App::handleHttpEventsError(const QString &msg)
{
    // A port that cannot be had, an accept that fails: never silent.
    qDebug() << QStringLiteral("HttpEvents error: %1").arg(msg);
}

QString App::pluginDir(const QString &appDir)
{
    QString base = QDir::cleanPath(appDir);
    const QString name = QFileInfo(base).fileName().toLower();
    if (name == QLatin1String("debug") || name == QLatin1String("release"))
        base = QFileInfo(base).path();
    return base + QStringLiteral("/svc-plugins");
}

int App::loadPlugins()
{
    if (!plugins.isEmpty())
        return plugins.size();  // loaded once per process; a library is never loaded twice
    const QDir dir(pluginDir(Config::instance().appDir));
    if (!dir.exists())
        return 0;
    const QStringList files = dir.entryList(QDir::Files, QDir::Unsorted);
    for (const QString &file : files) {
        // ".dll" is what sites ship; ".so" is the same library built here.
        if (!file.endsWith(QLatin1String(".dll")) && !file.endsWith(QLatin1String(".so")))
            continue;
        QString line = QStringLiteral("Loading %1 ... ").arg(file);
        QPluginLoader loader(dir.absoluteFilePath(file));
        QObject *root = loader.instance();
        if (!root) {
            line += QStringLiteral("Failed (%1)").arg(loader.errorString());
        } else if (IPlugin *plugin = qobject_cast<IPlugin *>(root)) {
            line += QStringLiteral("Ok");
            plugins.append(plugin);
        } else {
            line += QStringLiteral("Failed");
        }
        qDebug() << line;
    }
    return plugins.size();
}

void App::startPlugins()
{
    for (IPlugin *plugin : qAsConst(plugins)) {
        qDebug() << QStringLiteral("Starting %1").arg(plugin->name());
        plugin->start(&Config::instance());
    }
}

void App::stopPlugins()
{
    for (IPlugin *plugin : qAsConst(plugins)) {
        qDebug() << QStringLiteral("Stopping %1").arg(plugin->name());
        plugin->stop();
    }
}

void App::restartPlugins()
{
    for (IPlugin *plugin : qAsConst(plugins)) {
        qDebug() << QStringLiteral("Restarting %1").arg(plugin->name());
        plugin->restart();
    }
}

void App::loadListenPlan()
{
    listenPlan = ListenPlan::fromConfig(Config::instance());
    const QStringList problems = listenPlan.problems();
    for (const QString &problem : problems)
        qDebug() << QStringLiteral("%1: the video and events ports stay closed").arg(problem);
    const QString summary = listenPlan.summary();
    if (!summary.isEmpty())
        qDebug() << summary;
}

void App::startHttpEvents()
{
    httpEvents = new HttpEvents();
    httpEvents->setListenPlan(listenPlan);
    connect(httpEvents, &HttpEvents::started, this, &App::handleHttpEventsStarted);
    connect(httpEvents, &HttpEvents::error, this, &App::handleHttpEventsError);
    httpEvents->start();
}

void App::stopHttpEvents()
{
    if (!httpEvents)
        return;
    httpEvents->stop();
    delete httpEvents;
    httpEvents = nullptr;
}

void App::startCommandManager()
{
    if (commandManager)
        return;
    commandManager = new CommandManager();
    connect(commandManager, &CommandManager::configUpdated, this, &App::handleConfigUpdated);
    connect(commandManager, &CommandManager::pingError, this, &App::handlePingError);
    commandManager->start();
}

void App::stopCommandManager()
{
    if (!commandManager)
        return;
    commandManager->stop();
    delete commandManager;
    commandManager = nullptr;
}

void App::startVideoServer()
{
    if (videoServer)
        return;
    videoServer = new VideoServer();
    videoServer->setListenPlan(listenPlan);
    connect(videoServer, &VideoServer::error, this, &App::handleVideoServerError);
    connect(videoServer, &VideoServer::serverStarted, this, &App::handleVideoServerStarted);
    connect(videoServer, &VideoServer::serverStopped, this, &App::handleVideoServerStopped);
    videoServer->start();
}

void App::stopVideoServer()
{
    if (!videoServer)
        return;
    videoServer->stop();
    delete videoServer;
    videoServer = nullptr;
}

void App::startRtspManager()
{
    if (!rtspManager)
        rtspManager = new RTSPProcessMgr();
    rtspManager->start();
}
