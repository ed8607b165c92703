#pragma once

#include <QList>
#include <QMap>
#include <QSharedPointer>

class HTTPFetcher;
class IoBoardMetrics;
class QTimer;

// One IO board ("layout" to the events pages): its polling objects, the
// values last scraped from its DVR's alarm page and the output changes
// waiting to be sent. The objects belong to HttpEvents, which creates them
// at start() and releases them at stop().
struct LayoutState
{
    // Changes wait at most one polling period each; a browser that queues
    // faster than that only loses its oldest requests.
    static constexpr int MaxPendingChanges = 100;

    bool active = false;  // polled once the board has been read
    QMap<int, int> states;
    QMap<int, int> inputs;
    QMap<int, int> outputs;
    QTimer *timer = nullptr;
    HTTPFetcher *fetcher = nullptr;
    HTTPFetcher *updater = nullptr;
    QList<QMap<int, int>> pendingChanges;
    // The board's figures; they outlive the state across a push.
    QSharedPointer<IoBoardMetrics> metrics;
};
