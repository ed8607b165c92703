#include "EventRoutes.h"

#include "Decimal.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

EventRoutes::Route EventRoutes::classify(const QString &path, const QList<int> &ioIds, int *ioId)
{
    static const char *const extensions[] = {".html", ".png", ".js", ".css", ".jpg"};
    for (const char *extension : extensions) {
        if (path.endsWith(QLatin1String(extension)))
            return Route::StaticFile;
    }
    if (path == QLatin1String("/read"))
        return Route::Read;
    int id = 0;
    if (path.startsWith(QLatin1Char('/')) && Decimal::parse(QStringView(path).mid(1), &id) && ioIds.contains(id)) {
        if (ioId)
            *ioId = id;
        return Route::SetEvent;
    }
    return Route::Index;
}

QByteArray EventRoutes::jsonObject(const QMap<int, int> &map)
{
    // QJsonObject keeps its keys sorted as text: "10" comes before "2".
    QJsonObject object;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        object.insert(QString::number(it.key()), it.value());
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

QByteArray EventRoutes::readJson(const QMap<int, int> &inputs, const QMap<int, int> &outputs,
                                 const QMap<int, int> &states)
{
    return QStringLiteral("{\"inp\":%1, \"out\":%2, \"state\":%3}")
        .arg(QString::fromUtf8(jsonObject(inputs)), QString::fromUtf8(jsonObject(outputs)),
             QString::fromUtf8(jsonObject(states)))
        .toUtf8();
}

QByteArray EventRoutes::layoutList(const QMap<int, IOInfo> &ios)
{
    QString text = QStringLiteral("Available layouts:\r\n");
    for (const IOInfo &io : ios)
        text += QStringLiteral("- %1 - %2\r\n").arg(QString::number(io.id), htmlEscape(io.name));
    return text.toLocal8Bit();
}

QByteArray EventRoutes::indexPage(const QMap<int, DVRInfo> &dvrs, const QMap<int, IOInfo> &ios)
{
    QString body = QStringLiteral("<h1>List of Layouts:</h1><ol>");
    for (const DVRInfo &dvr : dvrs) {
        const QString dvrHref = QString::fromLatin1(QUrl::toPercentEncoding(dvr.name));
        const QString dvrText = htmlEscape(dvr.name);
        for (const IOInfo &io : ios) {
            if (io.dvrId != dvr.id)
                continue;
            body += QStringLiteral("<li><a href=\"/%1/%2.html\">/%3/%4</a></li>")
                        .arg(dvrHref, QString::fromLatin1(QUrl::toPercentEncoding(io.name)), dvrText,
                             htmlEscape(io.name));
        }
    }
    body += QStringLiteral("</ol>");
    return QStringLiteral("<!DOCTYPE html><html><head><title>%1</title><body>%2</body></html>")
        .arg(QStringLiteral("Index"), body)
        .toLocal8Bit();
}

QString EventRoutes::htmlEscape(const QString &text)
{
    QString out;
    out.reserve(text.size());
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
            if (c >= 0x20 && c < 0x7f)
                out += QChar(ushort(c));
            else
                out += QStringLiteral("&#%1;").arg(c);
        }
    }
    return out;
}
