#pragma once

#include "ChannelKey.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QSharedPointer>

class HTTPFetcher;
class QTimer;
class QtHttpClientWrapper;
class VideoChannelMetrics;

// The polling state of one channel. The timer and the fetcher belong to the
// video server (no parent); the connections belong to their HTTP server.
struct ChannelEntry
{
    ChannelKey key;
    QTimer *timer = nullptr;
    HTTPFetcher *fetcher = nullptr;
    QSet<QtHttpClientWrapper *> clients;
    bool running = false;
    // Failed fetches since the entry was created; never reset.
    int errorCount = 0;
    // The channel's figures; they outlive the entry across a push.
    QSharedPointer<VideoChannelMetrics> metrics;
    // The last fetch failed: logged once until a picture comes again.
    bool failing = false;
    // The newest picture and when it came (ms on the server's clock), for
    // snapshot requests.
    QByteArray picture;
    qint64 pictureAt = 0;
    // Snapshot requests keep the channel polled until then, as a viewer would.
    qint64 pollUntil = 0;
    // Snapshot requests waiting for the next fetch.
    QList<QPointer<QtHttpClientWrapper>> snapshotWaiters;
};
