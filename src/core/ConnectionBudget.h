#pragma once

#include <QtGlobal>

class Config;

// How many connections each HTTP port (the video ports and the events port)
// may hold so that clients never take the last file descriptors: the
// process still needs some for its log, its database, the Central link, new
// threads' wake-up handles and the fetches from the DVRs. Out of
// descriptors, creating a thread aborts the process.
class ConnectionBudget
{
public:
    // Descriptors kept for everything but the video connections.
    static constexpr int Reserve = 40;
    // Kept per DVR fetcher (a polled channel, a board has two): its socket,
    // and slack.
    static constexpr int PerChannel = 3;
    static constexpr int MaxPerServer = 1000;

    // The soft limit on open files of this process (a large number when
    // there is none).
    static qint64 fileLimit();
    // Connections each of `servers` ports may hold beside `pollers` DVR
    // fetchers.
    static int perServer(qint64 fileLimit, int servers, int pollers);
    // The same for the whole site: its video ports and the events port
    // share what the polled channels and the boards (two fetchers each: the
    // alarm page and the output changes) leave.
    static int forSite(const Config &config, qint64 fileLimit);
};
