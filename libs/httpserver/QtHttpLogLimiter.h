#pragma once

#include <QElapsedTimer>
#include <QtGlobal>

// Lets a burst of like log lines through only a few at a time: at most
// `perSecond` in any one-second window. The lines held back are counted so
// the next line let through can say how many were left out.
class QtHttpLogLimiter
{
public:
    explicit QtHttpLogLimiter(int perSecond = 5);

    // True when a line may be logged now; `*skipped` then holds how many
    // were refused since the last one let through (and the count restarts).
    bool allow(quint64 *skipped);

private:
    QElapsedTimer m_window;
    int m_perSecond;
    int m_inWindow = 0;
    quint64 m_skipped = 0;
};
