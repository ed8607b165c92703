#pragma once

#include <QString>
#include <QtPlugin>

class Config;

// The interface a service plugin implements. Plugins are shared libraries in
// the folder "svc-plugins" beside the executable; the service starts them with
// the configuration, restarts them after each configuration update and stops
// them with the service. The service never deletes or unloads a plugin.
class IPlugin
{
public:
    virtual ~IPlugin() = default;
    virtual QString name() const = 0;
    virtual void start(Config *config) = 0;
    virtual void stop() = 0;
    virtual void restart() = 0;
};

// The organisation domain followed by ".IPlugin".
#define KORVA_IPLUGIN_IID "korva.site.IPlugin"
Q_DECLARE_INTERFACE(IPlugin, KORVA_IPLUGIN_IID)
