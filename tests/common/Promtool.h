#pragma once

#include <QByteArray>
#include <QString>

// Prometheus' own checker of the text exposition format, `promtool check
// metrics` (Debian package "prometheus"): parse errors and lint problems
// alike fail.
namespace Promtool {

bool available();
// True when promtool accepts the text; *report holds what it said.
bool check(const QByteArray &text, QString *report);

} // namespace Promtool
