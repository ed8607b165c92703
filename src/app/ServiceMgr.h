/*
 * Declares the service wrapper that owns one App, created in the constructor and deleted in the
 * destructor, and overrides the framework's lifecycle callbacks.
 */
#pragma once

#include <QtService.h>

class App;

// The program as a system service: the framework's callbacks drive App.
class ServiceMgr : public QtService::Service
{
    Q_OBJECT
public:
    ServiceMgr(int &argc, char **argv);
    ~ServiceMgr() override;

    // Set for the whole life of the service object.
    App *app() const { return m_app; }

protected:
    bool preStartService() override;
    CommandResult onStart() override;
    CommandResult onStop(int &exitCode) override;
    CommandResult onReload() override;
    CommandResult onPause() override;
    CommandResult onResume() override;
    bool verifyCommand(const QStringList &arguments) override;

private:
    App *m_app;
};
