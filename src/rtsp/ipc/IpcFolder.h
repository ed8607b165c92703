#pragma once

#include <QString>

// The private folder of the IPC socket. Whoever can reach the socket can
// pose as a streamer (and get its sources with their passwords) or as the
// service (and have the watchdog launch programs), so the folder must belong
// to this process's user and be closed to everyone else (mode 0700). The
// service creates it; the peers only check it.
class IpcFolder
{
public:
    enum class Status {
        Ready,    // a folder of ours that nobody else can reach
        Missing,  // not there (yet)
        Refused,  // there, but not safe to use: see reason
    };
    struct Result
    {
        Status status = Status::Missing;
        QString reason;  // empty when Ready
    };

    // Creates the folder (mode 0700) when it is missing, then checks it.
    static Result make(const QString &path);
    // Checks the folder without creating it.
    static Result check(const QString &path);
};
