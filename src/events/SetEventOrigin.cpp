#include "SetEventOrigin.h"

#include <QUrl>

namespace {

struct Authority
{
    QString host;  // as QUrl normalises it: lower case, IPv6 without brackets
    int port = -1;
};

bool parseOrigin(const QByteArray &text, Authority *origin, QString *scheme)
{
    // scheme://host[:port] and nothing more: no user, path, query or fragment.
    const QUrl url(QString::fromLatin1(text), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || !url.path().isEmpty()
        || url.hasQuery() || url.hasFragment())
        return false;
    *scheme = url.scheme();
    if (*scheme != QLatin1String("http") && *scheme != QLatin1String("https"))
        return false;
    const int defaultPort = *scheme == QLatin1String("https") ? 443 : 80;
    *origin = {url.host(), url.port(defaultPort)};
    return true;
}

bool parseHost(const QByteArray &text, const QString &scheme, Authority *host)
{
    // The Host header is an authority alone: read it the way the origin was.
    const QByteArray value = text.trimmed();
    if (value.isEmpty() || value.contains('/') || value.contains('@') || value.contains('?') || value.contains('#'))
        return false;
    const QUrl url(scheme + QStringLiteral("://") + QString::fromLatin1(value), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    *host = {url.host(), url.port(scheme == QLatin1String("https") ? 443 : 80)};
    return true;
}

} // namespace

QString SetEventOrigin::refusal(const QByteArray &secFetchSite, const QByteArray &origin, const QByteArray &host)
{
    const QByteArray site = secFetchSite.trimmed().toLower();
    // "none": typed into the address bar or opened from a bookmark by the user.
    if (!site.isEmpty() && site != "same-origin" && site != "none") {
        if (site == "cross-site")
            return QStringLiteral("sent by a page of another site");
        if (site == "same-site")
            return QStringLiteral("sent by a page of another origin");
        return QStringLiteral("sent from an unknown kind of place");
    }
    const QByteArray from = origin.trimmed();
    if (from.isEmpty())
        return QString();
    if (from == "null")
        return QStringLiteral("sent by a page without an origin");
    Authority page;
    QString scheme;
    if (!parseOrigin(from, &page, &scheme))
        return QStringLiteral("sent with an Origin that is not one");
    Authority own;
    if (!parseHost(host, scheme, &own))
        return QStringLiteral("sent with an Origin but no usable Host to compare it with");
    if (page.host != own.host || page.port != own.port)
        return QStringLiteral("sent by a page of another origin");
    return QString();
}
