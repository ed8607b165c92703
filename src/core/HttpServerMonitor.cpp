/*
 * Ties one QtHttpServer's signals to its HttpServerMetrics series: watch() takes the series from
 * Metrics, seeds it with the server's present state, then keeps it current from the started,
 * stopped, error, client and request signals. Each lambda holds its own copy of the shared
 * pointer, so the series lives at least as long as those connections do.
 */
#include "HttpServerMonitor.h"

#include "HttpServerMetrics.h"
#include "Metrics.h"

#include "QtHttpReply.h"
#include "QtHttpRequest.h"
#include "QtHttpServer.h"

QSharedPointer<HttpServerMetrics> HttpServerMonitor::watch(QtHttpServer *server, const QString &name, quint16 port)
{
    QSharedPointer<HttpServerMetrics> metrics = Metrics::instance().httpServer(name, port);
    metrics->setListening(server->isListening());
    metrics->setConnections(server->clientCount());
    // The server is the context: the connections go when it does. The last
    // word is its destruction, which closes the port and every connection.
    QObject::connect(server, &QtHttpServer::started, server, [metrics] { metrics->setListening(true); });
    QObject::connect(server, &QtHttpServer::stopped, server, [metrics] { metrics->setListening(false); });
    // An error need not mean the port closed, so the state is read back from the server instead of
    // being set to false.
    QObject::connect(server, &QtHttpServer::error, server,
                     [metrics, server] { metrics->setListening(server->isListening()); });
    const auto connections = [metrics, server] { metrics->setConnections(server->clientCount()); };
    QObject::connect(server, &QtHttpServer::clientConnected, server, connections);
    QObject::connect(server, &QtHttpServer::clientDisconnected, server, connections);
    QObject::connect(server, &QtHttpServer::requestNeedsReply, server, [metrics] { metrics->requestReceived(false); });
    QObject::connect(server, &QtHttpServer::badRequest, server, [metrics] { metrics->requestReceived(true); });
    // Left without a context object, so it runs as the server goes and leaves the series at a
    // closed port and zero connections.
    QObject::connect(server, &QObject::destroyed, [metrics] {
        metrics->setListening(false);
        metrics->setConnections(0);
    });
    return metrics;
}
