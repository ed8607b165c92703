/*
 * Makes configuration names safe inside HTML pages and link paths, and turns request paths back
 * into names. escape() works on whole code points, so output does not depend on the page's code
 * page. urlSegment() and pathSegments() are meant as a pair: a name encoded by one comes back as
 * one segment from the other.
 */
#include "HtmlText.h"

#include <QUrl>
#include <QVector>

QString HtmlText::escape(const QString &text)
{
    QString out;
    out.reserve(text.size());
    // Converting to UCS-4 turns a surrogate pair into one code point. U+1F600 then becomes
    // "&#128512;" rather than two references.
    const QVector<uint> codePoints = text.toUcs4();
    for (const uint c : codePoints) {
        switch (c) {
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '"':
            out += QLatin1String("&quot;");
            break;
        case '\'':
            out += QLatin1String("&#39;");
            break;
        default:
            // Control characters also become references, for example tab becomes "&#9;" and é
            // becomes "&#233;".
            if (c >= 0x20 && c < 0x7f)
                out += QChar(ushort(c));
            else
                out += QStringLiteral("&#%1;").arg(c);
        }
    }
    return out;
}

QStringList HtmlText::pathSegments(const QUrl &url)
{
    // FullyEncoded keeps "%2F" encoded until after the split. "/cam%2F1/x" splits into "",
    // "cam%2F1" and "x", which gives the segments "cam/1" and "x".
    const QByteArray path = url.path(QUrl::FullyEncoded).toLatin1();
    QStringList segments;
    const QList<QByteArray> parts = path.split('/');
    // A path begins with '/': what comes before it is no segment.
    for (int i = path.startsWith('/') ? 1 : 0; i < parts.size(); ++i)
        segments << QUrl::fromPercentEncoding(parts.at(i));
    return segments;
}

QString HtmlText::urlSegment(const QString &name)
{
    // Letters, digits and "-._~" stay as they are; everything else is percent-encoded, for example
    // "a b/c" becomes "a%20b%2Fc".
    return QString::fromLatin1(QUrl::toPercentEncoding(name));
}
