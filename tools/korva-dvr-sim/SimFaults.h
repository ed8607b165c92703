#pragma once

// Fault modes of the simulator, switchable at run time through /__sim/mode.
struct SimFaults
{
    int delayMs = 0;       // answer this long after the request arrived
    bool fail = false;     // answer 500
    bool hang = false;     // read the request, never answer it
    bool truncate = false; // announce the whole body, send half, close
    bool rtspRefuse = false; // answer RTSP requests 503
    int rtspStallS = -1;     // stop sending video this many seconds after it was set; -1: never
};
