#pragma once

#include <QtGlobal>

// How many connections each video port may hold so that viewers never take
// the last file descriptors: the process still needs some for its log, its
// database, the Central link, new threads' wake-up handles and the snapshot
// fetches. Out of descriptors, creating a thread aborts the process.
class ConnectionBudget
{
public:
    // Descriptors kept for everything but the video connections.
    static constexpr int Reserve = 40;
    // Kept per polled channel: its fetcher's socket, and slack.
    static constexpr int PerChannel = 3;
    static constexpr int MaxPerServer = 1000;

    // The soft limit on open files of this process (a large number when
    // there is none).
    static qint64 fileLimit();
    // Connections each of `servers` ports may hold.
    static int perServer(qint64 fileLimit, int servers, int channels);
};
