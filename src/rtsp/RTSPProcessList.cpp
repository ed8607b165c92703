/*
 * Builds the command lines of streamer processes, one per output port, each carrying the RTSP URL
 * and display name of every channel routed to that port. build() skips stream types without a
 * streamer and groups the streams by outPort. For each channel it appends a URL from rtspUrl(),
 * whose path form depends on stream.type and whose stream choice depends on stream.profile.
 */
#include "RTSPProcessList.h"

#include <QDir>

namespace RTSPProcessList {

QString streamerName()
{
    return QStringLiteral("Cadmill.exe");
}

QString streamerProgram(const QString &appDir)
{
    return QDir::toNativeSeparators(QStringLiteral("%1/%2").arg(appDir, streamerName()));
}

// Only these types get a process. rtspUrl() returns an empty string for any other type.
bool hasStreamer(int type)
{
    switch (type) {
    case 1: case 2: case 4: case 5: case 6: case 7:
        return true;
    default:
        return false;
    }
}

QString profileFragment(int profile)
{
    static const char *const names[] = {"Quality", "Balanced", "Bandwidth", "Mobile"};
    // An out-of-range profile gives no fragment, so the URL carries no streamprofile item.
    if (profile < 0 || profile > 3)
        return QString();
    return QStringLiteral("streamprofile=%1&").arg(QLatin1String(names[profile]));
}

QString rtspUrl(const StreamInfo &stream, const DVRInfo &dvr, int channel)
{
    const QString port = QString::number(stream.inPort);
    const QString ch = QString::number(channel);
    switch (stream.type) {
    case 1:
        return QStringLiteral("rtsp://%1:%2@%3:%4/axis-media/media.amp?%5camera=%6")
            .arg(dvr.user, dvr.pass, dvr.ip, port, profileFragment(stream.profile), ch);
    case 2:
        return QStringLiteral("rtsp://%1:%2@%3:%4/%5%6")
            .arg(dvr.user, dvr.pass, dvr.ip, port, QString::number(channel - 1), QString::number(stream.profile));
    case 4:
        // Profile 1 selects "sub"; any other value selects "main".
        return QStringLiteral("rtsp://%1:%2@%3:%4/chID=%5&streamType=%6&linkType=tcp")
            .arg(dvr.user, dvr.pass, dvr.ip, port, ch,
                 stream.profile == 1 ? QStringLiteral("sub") : QStringLiteral("main"));
    case 5:
        // Profile 1 maps to subtype 0; any other value maps to 1.
        return QStringLiteral("rtsp://%1:%2@%3:%4/cam/realmonitor?channel=%5&subtype=%6")
            .arg(dvr.user, dvr.pass, dvr.ip, port, ch,
                 stream.profile == 1 ? QStringLiteral("0") : QStringLiteral("1"));
    case 6:
        // Any nonzero profile selects stream2, and 0 selects stream1.
        return QStringLiteral("rtsp://%1:%2@%3:%4/stream%5")
            .arg(dvr.user, dvr.pass, dvr.ip, port,
                 stream.profile != 0 ? QStringLiteral("2") : QStringLiteral("1"));
    case 7:
        return QStringLiteral("rtsp://%1:%2@%3:%4/%5/h264%6")
            .arg(dvr.user, dvr.pass, dvr.ip, port, ch,
                 stream.profile != 0 ? QStringLiteral("minor") : QStringLiteral("major"));
    default:
        return QString();
    }
}

QString displayName(const StreamInfo &stream, const DVRInfo &dvr, int channel)
{
    return QStringLiteral("%1/%2/%3").arg(dvr.name, stream.name, QString::number(channel));
}

QString bindAddressArgument(const QString &address)
{
    return QStringLiteral("--bind-address=%1").arg(address);
}

QHash<QString, ProcessInfo> build(const QMap<int, StreamInfo> &streams, const QMap<int, DVRInfo> &dvrs,
                                  const QString &appDir, const QString &endpoint, const QString &bindAddress)
{
    QHash<QString, ProcessInfo> processes;
    const QString program = streamerProgram(appDir);
    for (const StreamInfo &stream : streams) {
        if (!hasStreamer(stream.type))
            continue;
        const QString key = QString::number(stream.outPort);
        auto entry = processes.find(key);
        // The first stream for a port creates the entry and fixes its arguments. Later streams
        // with the same outPort only add their URLs.
        if (entry == processes.end()) {
            ProcessInfo info;
            info.port = stream.outPort;
            info.program = program;
            info.args = QStringList{endpoint, key};
            if (!bindAddress.isEmpty())
                info.args.prepend(bindAddressArgument(bindAddress));
            entry = processes.insert(key, info);
        }
        const DVRInfo dvr = dvrs.value(stream.dvrId);  // missing: empty name, ip, user and pass
        // URLs follow the map's stream-key order, then each stream's channel order.
        for (int channel : stream.channels)
            entry->urls.append({rtspUrl(stream, dvr, channel), displayName(stream, dvr, channel)});
    }
    return processes;
}

} // namespace RTSPProcessList
