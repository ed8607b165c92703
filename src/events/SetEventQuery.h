#pragma once

#include <QMap>
#include <QString>
#include <QUrl>

// The output change a browser asks for in a set-event request: the first
// query item "outputs", pairs "output,value" joined by "|", e.g.
// outputs=3,1|4,0 for {3: 1, 4: 0}. A later pair for the same output wins.
// An output is off (0) or on (1); its number is not negative.
class SetEventQuery
{
public:
    // A board has a few outputs; more pairs than this in one request is
    // not a click.
    static constexpr int MaxPairs = 64;

    // The change, or an empty map when the request carries none or is
    // refused; *reason then says why (empty when there was simply no item).
    static QMap<int, int> parse(const QUrl &url, QString *reason = nullptr);

    // Why the change does not fit the board, or empty when it does: once
    // the board's outputs have been read (boardOutputs not empty), only
    // those may be set.
    static QString misfit(const QMap<int, int> &change, const QMap<int, int> &boardOutputs);
};
