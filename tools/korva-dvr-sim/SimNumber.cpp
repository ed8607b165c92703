#include "SimNumber.h"

namespace SimNumber {

bool parse(const QByteArray &text, qint64 min, qint64 max, qint64 *value)
{
    // 18 digits always fit in a qint64; longer is out of any range we use.
    if (text.isEmpty() || text.size() > 18)
        return false;
    if (text.size() > 1 && text.at(0) == '0')
        return false;
    qint64 v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v < min || v > max)
        return false;
    *value = v;
    return true;
}

bool parse(const QString &text, qint64 min, qint64 max, qint64 *value)
{
    for (const QChar c : text)
        if (c.unicode() > 0x7f)
            return false;
    return parse(text.toLatin1(), min, max, value);
}

} // namespace SimNumber
