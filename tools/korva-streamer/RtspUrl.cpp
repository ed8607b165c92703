#include "RtspUrl.h"

namespace {

const QString kScheme = QStringLiteral("rtsp://");

} // namespace

RtspUrl RtspUrl::parse(const QString &url)
{
    RtspUrl result;
    if (!url.startsWith(kScheme, Qt::CaseInsensitive))
        return result;
    QString rest = url.mid(kScheme.size());

    const int at = rest.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        const QString credentials = rest.left(at);
        const int colon = credentials.indexOf(QLatin1Char(':'));
        result.hasCredentials = true;
        result.user = colon < 0 ? credentials : credentials.left(colon);
        result.password = colon < 0 ? QString() : credentials.mid(colon + 1);
        rest = rest.mid(at + 1);
    }

    int pathStart = rest.indexOf(QLatin1Char('/'));
    const int query = rest.indexOf(QLatin1Char('?'));
    if (query >= 0 && (pathStart < 0 || query < pathStart))
        pathStart = query;
    QString hostPort = pathStart < 0 ? rest : rest.left(pathStart);
    result.path = pathStart < 0 ? QStringLiteral("/") : rest.mid(pathStart);
    if (result.path.startsWith(QLatin1Char('?')))
        result.path.prepend(QLatin1Char('/'));

    QString portText;
    if (hostPort.startsWith(QLatin1Char('['))) {  // [IPv6]:port
        const int close = hostPort.indexOf(QLatin1Char(']'));
        if (close < 0)
            return result;
        result.host = hostPort.mid(1, close - 1);
        const QString after = hostPort.mid(close + 1);
        if (!after.isEmpty()) {
            if (!after.startsWith(QLatin1Char(':')))
                return result;
            portText = after.mid(1);
        }
    } else {
        const int colon = hostPort.lastIndexOf(QLatin1Char(':'));
        result.host = colon < 0 ? hostPort : hostPort.left(colon);
        if (colon >= 0)
            portText = hostPort.mid(colon + 1);
    }
    if (result.host.isEmpty())
        return result;
    if (!portText.isNull()) {
        bool ok = false;
        const uint port = portText.toUInt(&ok);
        if (!ok || port == 0 || port > 65535)
            return result;
        result.port = quint16(port);
    }
    result.valid = true;
    return result;
}

QString RtspUrl::masked(const QString &url)
{
    if (!url.startsWith(kScheme, Qt::CaseInsensitive))
        return url;
    const int at = url.lastIndexOf(QLatin1Char('@'));
    if (at < 0)
        return url;
    const int colon = url.indexOf(QLatin1Char(':'), kScheme.size());
    if (colon < 0 || colon > at)
        return url;  // a user without password
    return url.left(colon + 1) + QStringLiteral("****") + url.mid(at);
}

QString RtspUrl::withoutCredentials() const
{
    const QString host = this->host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(this->host) : this->host;
    return QStringLiteral("rtsp://%1:%2%3").arg(host, QString::number(port), path);
}
