#pragma once

#include <QByteArray>
#include <QtGlobal>

class Metrics;

// The status page of the events port ("/status"): one HTML page for a person,
// readable without script, with the Central link, every channel, every IO
// board, every streamer and the listening ports, as Metrics holds them. It
// reloads itself every 10 s.
class StatusPage
{
public:
    static QByteArray build(const Metrics &metrics, qint64 nowMs);
    static const char *contentType() { return "text/html; charset=utf-8"; }
};
