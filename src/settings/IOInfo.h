#pragma once

#include <QString>

// One alarm IO board attached to a DVR.
struct IOInfo
{
    int id = 0;
    QString name;
    int dvrId = 0;
    int state = 0;
    int port = 0;
    bool enabled = false;
    bool eventsEnabled = false;
};
