#pragma once

#include <QSet>

class HTTPFetcher;
class QTimer;
class QtHttpClientWrapper;

// The polling state of one channel. The timer and the fetcher belong to the
// video server (no parent); the connections belong to their HTTP server.
struct ChannelEntry
{
    QTimer *timer = nullptr;
    HTTPFetcher *fetcher = nullptr;
    QSet<QtHttpClientWrapper *> clients;
    bool running = false;
    // Failed fetches since the entry was created; never reset.
    int errorCount = 0;
};
