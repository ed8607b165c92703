#pragma once

#include <QString>
#include <QStringList>

class QUrl;

// Names from the configuration go into the service's pages and links. A name
// with <, &, " or a space must neither break a page nor inject markup.
class HtmlText
{
public:
    // Text safe inside an element or a quoted attribute. Characters outside
    // printable ASCII become numeric references, so the page reads the same
    // whatever 8-bit code page it is sent in.
    static QString escape(const QString &text);
    // One path segment of a link: reserved and non-ASCII characters
    // percent-encoded (UTF-8).
    static QString urlSegment(const QString &name);
    // The other way: the segments of a request's path after its leading
    // '/', split first and then each percent-decoded (UTF-8), so that a name
    // holding "/" (linked as %2F) stays one segment. "/" gives one empty
    // segment, "/a/" the segments "a" and "".
    static QStringList pathSegments(const QUrl &url);
};
