/*
 * Turns the "outputs" query item of a set-event URL into a map of output number to value, and
 * checks it against the outputs a board is known to have. parse() reads only the first such item
 * and refuses the whole request at the first bad pair, returning an empty map and the reason.
 * misfit() lets any change through while the board's outputs are still unknown.
 */
#include "SetEventQuery.h"

#include "Decimal.h"

#include <QUrlQuery>

QMap<int, int> SetEventQuery::parse(const QUrl &url, QString *reason)
{
    // Writes the reason only when the caller asked for it.
    auto refuse = [reason](const QString &why) {
        if (reason)
            *reason = why;
        return QMap<int, int>();
    };
    if (reason)
        reason->clear();
    // Fully decoded, so %7C and %2C count as "|" and "," when splitting.
    const QList<QPair<QString, QString>> items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    for (const auto &item : items) {
        if (item.first != QLatin1String("outputs"))
            continue;
        // Only the first "outputs" item counts.
        const QVector<QStringRef> parts = item.second.splitRef(QLatin1Char('|'));
        // Counted before any pair is parsed: 65 pairs are refused even when all are valid.
        if (parts.size() > MaxPairs)
            return refuse(QStringLiteral("more than %1 pairs").arg(MaxPairs));
        QMap<int, int> change;
        for (const QStringRef &part : parts) {
            const QVector<QStringRef> fields = part.split(QLatin1Char(','));
            // "3" and "3,1,2" fail here, and so does "outputs=" (one empty part with one field).
            if (fields.size() != 2)
                return refuse(QStringLiteral("a pair without exactly two fields"));
            int output = 0, value = 0;
            if (!Decimal::parse(fields.at(0), &output) || !Decimal::parse(fields.at(1), &value))
                return refuse(QStringLiteral("a field that is not a decimal integer"));
            if (output < 0)
                return refuse(QStringLiteral("an output number below 0"));
            if (value != 0 && value != 1)
                return refuse(QStringLiteral("an output value other than 0 or 1"));
            change.insert(output, value);
        }
        return change;
    }
    // No "outputs" item: empty map and empty reason.
    return {};
}

QString SetEventQuery::misfit(const QMap<int, int> &change, const QMap<int, int> &boardOutputs)
{
    if (boardOutputs.isEmpty())
        return QString();
    for (auto it = change.cbegin(); it != change.cend(); ++it) {
        if (!boardOutputs.contains(it.key()))
            return QStringLiteral("output %1 is not on the board").arg(it.key());
    }
    return QString();
}
