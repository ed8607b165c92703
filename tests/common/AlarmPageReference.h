#pragma once

// The alarm page rules written as the regular expressions they come from,
// applied with a backtracking engine: slow on hostile pages, fine on small
// ones, and the yardstick the linear scanner must agree with (in the unit
// tests and in the fuzzer).

#include "AlarmPageScraper.h"

#include <QRegularExpression>

namespace AlarmPageReference {

inline int referenceOption(const QString &body)
{
    static const QRegularExpression option(
        QStringLiteral("<option\\s+?(selected)?\\s*?value=\"?(.+?)\"?\\s*?(selected)?\\s*?>"));
    const QRegularExpressionMatch m = option.match(body);
    if (m.hasMatch() && (!m.captured(1).isEmpty() || !m.captured(3).isEmpty()))
        return m.captured(2).toInt();
    return 1;
}

inline AlarmPage reference(const QByteArray &bytes)
{
    static const QRegularExpression comment(QStringLiteral("<!--.*?-->"),
                                            QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression blink(QStringLiteral("<blink>(.*?)</blink>"));
    static const QRegularExpression select(QStringLiteral("<select.+?name=\"?(.+?)\"?>(.+?)</select>"),
                                           QRegularExpression::DotMatchesEverythingOption);
    const int nul = bytes.indexOf('\0');
    QString page = QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
    page.remove(comment);
    page = page.toLower();
    AlarmPage result;
    int k = 0;
    for (auto it = blink.globalMatch(page); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        result.inputs.insert(++k, m.captured(1) == QLatin1String("on") ? 1 : 0);
    }
    for (auto it = select.globalMatch(page); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const QString name = m.captured(1);
        const int value = referenceOption(m.captured(2));
        if (name.startsWith(QLatin1String("gpo")))
            result.outputs.insert(name.mid(3).toInt(), value);
        else if (name.startsWith(QLatin1String("gpi")))
            result.states.insert(name.mid(3).toInt(), value);
    }
    return result;
}

} // namespace AlarmPageReference
