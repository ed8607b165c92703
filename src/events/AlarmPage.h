#pragma once

#include <QMap>

// What one read of a DVR's alarm page tells about its IO board.
struct AlarmPage
{
    QMap<int, int> states;   // gpiN selects, keyed by N
    QMap<int, int> inputs;   // blink elements, keyed 1, 2, 3 ... in page order: 1 when "on"
    QMap<int, int> outputs;  // gpoN selects, keyed by N
};
