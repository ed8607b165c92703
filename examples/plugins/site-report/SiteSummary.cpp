/*
 * Builds the site report's JSON from a Config alone. One pass counts streams per numeric type and
 * per serving kind. Doors are totalled across every I/O's list, and the results sit beside the
 * site id, the generation time and the DVR, stream and I/O counts.
 */
#include "SiteSummary.h"

#include "Config.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Types 0 and 3 are served as MJPEG by the service itself, the others as
// RTSP by streamer processes.
QString kindOf(int type)
{
    switch (type) {
    case 0:
    case 3:
        return QStringLiteral("mjpeg");
    case 1:
    case 2:
    case 4:
    case 5:
    case 6:
    case 7:
        return QStringLiteral("rtsp");
    // Any type outside 0 to 7 still counts, under unknown, so the kind counts add up to the stream
    // total.
    default:
        return QStringLiteral("unknown");
    }
}

} // namespace

QByteArray SiteSummary::toJson(const Config &config, const QDateTime &generatedAt)
{
    QMap<int, int> byType;
    QMap<QString, int> byKind;
    // Types 0, 0 and 5 give streamsByType {0: 2, 5: 1} and streamsByKind {mjpeg: 2, rtsp: 1}; an
    // empty list gives two empty objects.
    for (const StreamInfo &stream : config.streams) {
        ++byType[stream.type];
        ++byKind[kindOf(stream.type)];
    }
    QJsonObject types;
    for (auto it = byType.cbegin(); it != byType.cend(); ++it)
        types.insert(QString::number(it.key()), it.value());
    QJsonObject kinds;
    for (auto it = byKind.cbegin(); it != byKind.cend(); ++it)
        kinds.insert(it.key(), it.value());

    // An I/O with no doors adds zero.
    int doors = 0;
    for (const QList<DoorInfo> &list : config.doorsByIo)
        doors += list.size();

    const QJsonObject report{
        {QStringLiteral("site"), config.id},
        {QStringLiteral("generated"), generatedAt.toUTC().toString(Qt::ISODateWithMs)},
        {QStringLiteral("dvrs"), config.dvrs.size()},
        {QStringLiteral("streams"), config.streams.size()},
        {QStringLiteral("streamsByType"), types},
        {QStringLiteral("streamsByKind"), kinds},
        {QStringLiteral("ios"), config.ios.size()},
        {QStringLiteral("doors"), doors},
    };
    return QJsonDocument(report).toJson(QJsonDocument::Indented);
}
