#pragma once

#include "IPlugin.h"

#include <QObject>

// Writes site-report.json, a summary of the configuration, into the
// application folder when the service starts and after every configuration
// update, so that an operator or a monitoring agent sees what the site runs
// without opening the database.
class SiteReportPlugin : public QObject, public IPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KORVA_IPLUGIN_IID)
    Q_INTERFACES(IPlugin)
public:
    QString name() const override { return QStringLiteral("Site report"); }
    void start(Config *config) override;
    void stop() override;
    void restart() override;

private:
    void writeReport();

    // The service's Config: it outlives every plugin and is only read here.
    const Config *m_config = nullptr;
};
