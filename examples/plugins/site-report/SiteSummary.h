#pragma once

#include <QByteArray>
#include <QDateTime>

class Config;

// The report's content: what the configuration holds, in counts. Reads only
// Config's fields, so it runs against the service's own Config from a plugin.
class SiteSummary
{
public:
    // Indented JSON, generated at the given time (written in UTC).
    static QByteArray toJson(const Config &config, const QDateTime &generatedAt);
};
