#pragma once

#include <QByteArray>
#include <QString>

// Strict decimal parsing for everything a peer or the command line hands us:
// ASCII digits only, no sign, no spaces, no leading zeros (except "0" itself),
// and the value must lie in [min, max]. Anything else is rejected rather than
// read as 0 the way QString::toInt would.
namespace SimNumber {

bool parse(const QByteArray &text, qint64 min, qint64 max, qint64 *value);
bool parse(const QString &text, qint64 min, qint64 max, qint64 *value);

} // namespace SimNumber
