/*
 * Parses an optional minus and digits into an int, refusing empty text, a lone minus, any other
 * character and values outside int's range.
 */
#include "Decimal.h"

#include <limits>

bool Decimal::parse(QStringView text, int *value)
{
    int i = 0;
    const bool negative = !text.isEmpty() && text[0] == QLatin1Char('-');
    if (negative)
        i = 1;
    if (i >= text.size())
        return false;
    // Accumulate towards the negative side, which holds one more value.
    const qint64 limit = negative ? qint64(std::numeric_limits<int>::min()) : -qint64(std::numeric_limits<int>::max());
    qint64 acc = 0;
    for (; i < text.size(); ++i) {
        const ushort c = text[i].unicode();
        if (c < '0' || c > '9')
            return false;
        acc = acc * 10 - (c - '0');
        // "2147483648" reaches -2147483648, below the limit of -2147483647, and is refused; with a
        // leading minus it equals the limit and passes.
        if (acc < limit)
            return false;
    }
    *value = int(negative ? acc : -acc);
    return true;
}

int Decimal::valueOr0(QStringView text)
{
    int value = 0;
    return parse(text, &value) ? value : 0;
}
