#pragma once

#include "DVRInfo.h"
#include "IOInfo.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

// The routes of the events web server, as pure functions of the request's
// decoded path and the configuration: which route a path takes, and the
// bodies that do not need the disk.
class EventRoutes
{
public:
    enum class Route {
        StaticFile,  // a page or one of its assets, from the page folder
        Read,        // "/read": a board's values as JSON, or the list of boards
        SetEvent,    // "/<IO id>": queue an output change
        Metrics,     // "/metrics": the service's figures for Prometheus
        Status,      // "/status": the service's state for a person
        Index,       // anything else: the list of pages
    };

    // The route of a path given as its segments, each decoded on its own
    // (HtmlText::pathSegments); for SetEvent, *ioId is the board.
    static Route classify(const QStringList &segments, const QList<int> &ioIds, int *ioId = nullptr);

    // {"inp":..., "out":..., "state":...} with each map as an indented JSON
    // object, keys in text order.
    static QByteArray readJson(const QMap<int, int> &inputs, const QMap<int, int> &outputs,
                               const QMap<int, int> &states);
    static QByteArray jsonObject(const QMap<int, int> &map);

    // "Available layouts:" and one line per configured board.
    static QByteArray layoutList(const QMap<int, IOInfo> &ios);

    // The page listing every board's page, grouped by DVR.
    static QByteArray indexPage(const QMap<int, DVRInfo> &dvrs, const QMap<int, IOInfo> &ios);

};
