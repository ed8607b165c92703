#pragma once

#include "DVRInfo.h"
#include "DoorInfo.h"
#include "IOInfo.h"
#include "StreamInfo.h"

#include <QList>
#include <QString>

class SystemData;

// A complete site configuration as pushed by Central, turned into the
// records the settings store keeps. Pure conversion, testable on messages.
struct SiteData
{
    QList<DVRInfo> dvrs;
    QList<StreamInfo> streams;
    QList<IOInfo> ios;
    QList<DoorInfo> doors;

    int rowCount() const { return dvrs.size() + streams.size() + ios.size() + doors.size(); }

    static SiteData fromMessage(const SystemData &data);

    // Channels travel as the JSON text of an array of numbers written as
    // strings. An element that is not such a string gives 0; text that is no
    // array gives no channels.
    static QList<int> parseChannels(const QString &json);
};
