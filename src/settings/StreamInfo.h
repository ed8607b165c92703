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
};
