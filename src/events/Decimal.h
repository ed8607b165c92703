#pragma once

#include <QStringView>

// Strict decimal integers from peers: an optional minus sign and digits,
// nothing else (no spaces, no plus sign), within the range of int.
class Decimal
{
public:
    static bool parse(QStringView text, int *value);
    // The number, or 0 when the text is not one.
    static int valueOr0(QStringView text);
};
