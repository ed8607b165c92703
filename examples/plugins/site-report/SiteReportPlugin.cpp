#include "SiteReportPlugin.h"

#include "Config.h"
#include "SiteSummary.h"

#include <QDateTime>
#include <QDebug>
#include <QSaveFile>

void SiteReportPlugin::start(Config *config)
{
    m_config = config;
    writeReport();
}

void SiteReportPlugin::stop()
{
    // The report stays: it tells what the site ran until it stopped.
    m_config = nullptr;
}

void SiteReportPlugin::restart()
{
    writeReport();
}

void SiteReportPlugin::writeReport()
{
    if (!m_config || m_config->appDir.isEmpty())
        return;
    const QString path = m_config->appDir + QStringLiteral("/site-report.json");
    // A temporary file renamed over the old report: a reader never sees half
    // a report, and a failed write leaves the previous one.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        qDebug() << QStringLiteral("Site report: cannot write %1: %2").arg(path, file.errorString());
        return;
    }
    file.write(SiteSummary::toJson(*m_config, QDateTime::currentDateTimeUtc()));
    if (!file.commit())
        qDebug() << QStringLiteral("Site report: cannot write %1: %2").arg(path, file.errorString());
}
