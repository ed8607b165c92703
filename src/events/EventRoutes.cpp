/*
 * Decides the events server's route from decoded path segments and builds the bodies that need no
 * disk. classify checks the last segment's extension first, then single-segment names, then a
 * strictly parsed board id that must appear in ioIds; anything else goes to Index. readJson
 * splices three jsonObject outputs into one template. layoutList escapes names for text, and
 * indexPage uses urlSegment for link paths and escape for link text.
 */
#include "EventRoutes.h"

#include "HtmlText.h"

#include "Decimal.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

EventRoutes::Route EventRoutes::classify(const QStringList &segments, const QList<int> &ioIds, int *ioId)
{
    static const char *const extensions[] = {".html", ".png", ".js", ".css", ".jpg"};
    const QString last = segments.isEmpty() ? QString() : segments.last();
    for (const char *extension : extensions) {
        // The extension test comes first and applies at any depth, so "/read.html" and
        // "/a/b/c.png" are static files, never Read.
        if (last.endsWith(QLatin1String(extension)))
            return Route::StaticFile;
    }
    // No segments, or more than one without a file extension, go to Index.
    if (segments.size() != 1)
        return Route::Index;
    const QString &only = segments.first();
    if (only == QLatin1String("read"))
        return Route::Read;
    if (only == QLatin1String("metrics"))
        return Route::Metrics;
    if (only == QLatin1String("status"))
        return Route::Status;
    int id = 0;
    // "+7" and " 7" are refused, while "007" parses as 7; the result is SetEvent only when that id
    // is a configured board.
    if (Decimal::parse(QStringView(only), &id) && ioIds.contains(id)) {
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
    // The indented form holds line breaks, so readJson's body spans several lines.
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
        text += QStringLiteral("- %1 - %2\r\n").arg(QString::number(io.id), HtmlText::escape(io.name));
    return text.toLocal8Bit();
}

QByteArray EventRoutes::indexPage(const QMap<int, DVRInfo> &dvrs, const QMap<int, IOInfo> &ios)
{
    QString body = QStringLiteral("<h1>List of Layouts:</h1><ol>");
    for (const DVRInfo &dvr : dvrs) {
        const QString dvrHref = HtmlText::urlSegment(dvr.name);
        const QString dvrText = HtmlText::escape(dvr.name);
        for (const IOInfo &io : ios) {
            // Boards are listed under their DVR, so a board whose dvrId matches no DVR appears
            // nowhere on the page.
            if (io.dvrId != dvr.id)
                continue;
            body += QStringLiteral("<li><a href=\"/%1/%2.html\">/%3/%4</a></li>")
                        .arg(dvrHref, HtmlText::urlSegment(io.name), dvrText,
                             HtmlText::escape(io.name));
        }
    }
    body += QStringLiteral("</ol>");
    return QStringLiteral("<!DOCTYPE html><html><head><title>%1</title><body>%2</body></html>")
        .arg(QStringLiteral("Index"), body)
        .toLocal8Bit();
}
