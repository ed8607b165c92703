#include "ReasonText.h"

#include <QRegularExpression>

QString ReasonText::clean(const QString &text)
{
    // "scheme://user:password@host" -> "scheme://host"
    static const QRegularExpression userInfo(QStringLiteral("(://)[^/@\\s]*@"));
    static const QRegularExpression breaks(QStringLiteral("[\\x00-\\x1f\\x7f]+"));
    QString out = text;
    out.replace(userInfo, QStringLiteral("\\1"));
    out.replace(breaks, QStringLiteral(" "));
    out = out.trimmed();
    if (out.size() > MaxLength)
        out = out.left(MaxLength - 3) + QStringLiteral("...");
    return out;
}
