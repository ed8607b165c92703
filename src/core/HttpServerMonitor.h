#pragma once

#include <QSharedPointer>
#include <QString>

class HttpServerMetrics;
class QtHttpServer;

// Reports one of the service's HTTP servers into its series (labels server
// and port): listening or not, open connections, requests and bad requests,
// from the server's own signals, for as long as the server lives.
class HttpServerMonitor
{
public:
    // Call before the server is started on the port. Returns the series,
    // for the owner's retainHttpServers().
    static QSharedPointer<HttpServerMetrics> watch(QtHttpServer *server, const QString &name, quint16 port);
};
