#pragma once

#include <QList>
#include <QString>

// One video stream of a DVR. `type` and `profile` are decoded from the one
// stored type code (see Settings::decodeTypeCode).
struct StreamInfo
{
    int id = 0;
    QString name;
    int dvrId = 0;
    int inPort = 0;
    int outPort = 0;
    QList<int> channels;
    int type = 0;
    int profile = 0;

    // Served by the video server, from the DVR's JPEG snapshots: type 0
    // (snapshot<n>.jpg pages) and 3 (the axis-cgi image page).
    bool isMjpeg() const { return isMjpegType(type); }
    static bool isMjpegType(int type) { return type == 0 || type == 3; }
};
