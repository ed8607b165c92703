/*
 * Splits on slashes before encoding, so only the segments' contents are encoded; empty segments
 * stay, so "a//b" becomes "/a//b".
 */
#include "MountPath.h"

#include <QStringList>
#include <QUrl>

QString MountPath::fromDisplayName(const QString &displayName)
{
    QStringList segments;
    for (const QString &segment : displayName.split(QLatin1Char('/')))
        segments.append(QString::fromLatin1(QUrl::toPercentEncoding(segment)));
    return QLatin1Char('/') + segments.join(QLatin1Char('/'));
}
