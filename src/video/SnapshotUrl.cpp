/*
 * Builds the JPEG snapshot URL of one channel from the DVR's address and the stream's type, input
 * port and profile. Only two stream types get a URL, and profileName supplies the optional profile
 * parameter for one of them.
 */
#include "SnapshotUrl.h"

QString SnapshotUrl::profileName(int profile)
{
    switch (profile) {
    case 0:
        return QStringLiteral("Quality");
    case 1:
        return QStringLiteral("Balanced");
    case 2:
        return QStringLiteral("Bandwidth");
    case 3:
        return QStringLiteral("Mobile");
    default:
        return QString();
    }
}

QString SnapshotUrl::build(const DVRInfo &dvr, const StreamInfo &stream, int channel)
{
    const QString port = QString::number(stream.inPort);
    if (stream.type == 0) {
        // Channel 1 is snapshot0.
        return QStringLiteral("http://%1:%2/snapshot%3.jpg").arg(dvr.ip, port, QString::number(channel - 1));
    }
    if (stream.type == 3) {
        const QString profile = profileName(stream.profile);
        // An unknown profile number drops the parameter: profile 1 on channel 2 ends in
        // "?camera=2&streamprofile=Balanced", while profile 7 ends in "?camera=2".
        const QString suffix = profile.isEmpty() ? QString() : QStringLiteral("&streamprofile=") + profile;
        return QStringLiteral("http://%1:%2/axis-cgi/jpg/image.cgi?camera=%3%4")
            .arg(dvr.ip, port, QString::number(channel), suffix);
    }
    return QString();
}
