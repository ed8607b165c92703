#pragma once

#include "ListenPlan.h"

#include <QList>
#include <QObject>

class CommandManager;
class HttpEvents;
class IPlugin;
class RTSPProcessMgr;
class VideoServer;

// The application controller: creates, starts, stops and restarts the
// components in a fixed order and reacts to the Central link.
class App : public QObject
{
    Q_OBJECT
public:
    App();
    ~App() override;

    void start();
    void stop();
    // What SIGHUP asks for: settings.ini and settings.db read again, and
    // every component restarted on them, the link to Central included.
    void reload();

    int loadPlugins();
    // Folder the plugins are loaded from (beside a debug/release folder).
    static QString pluginDir(const QString &appDir);

    CommandManager *commandManagerObject() const { return commandManager; }

public slots:
    void handleConfigUpdated();
    void handlePingError();
    void handleVideoServerStarted(quint16 port);
    void handleVideoServerStopped();
    void handleVideoServerError(const QString &msg);
    void handleHttpEventsStarted(int port);
    void handleHttpEventsError(const QString &msg);

private:
    void startComponents();
    void stopComponents();
    void restartComponents();

    void startPlugins();
    void stopPlugins();
    void restartPlugins();
    void startVideoServer();
    void stopVideoServer();
    void startHttpEvents();
    void stopHttpEvents();
    void startCommandManager();
    void stopCommandManager();
    void startRtspManager();
    void loadListenPlan();

    VideoServer *videoServer = nullptr;
    HttpEvents *httpEvents = nullptr;
    CommandManager *commandManager = nullptr;
    QList<IPlugin *> plugins;
    RTSPProcessMgr *rtspManager = nullptr;
    bool running = false;
    // Read with the configuration; the video and events servers use it.
    ListenPlan listenPlan;
};
