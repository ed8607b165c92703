#pragma once

#include "IPlugin.h"

#include <QObject>

// Logs every call the controller makes, so the order can be checked.
class RecorderPlugin : public QObject, public IPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KORVA_IPLUGIN_IID)
    Q_INTERFACES(IPlugin)
public:
    QString name() const override { return QStringLiteral("Recorder"); }
    void start(Config *config) override;
    void stop() override;
    void restart() override;
};
