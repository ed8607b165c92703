#pragma once

#include <QString>
#include <QtGlobal>

struct MetricFamilies;
namespace prometheus {
class Counter;
class Gauge;
}

// The figures of one HTTP server of the service (labels server, "video" or
// "events", and port), reported for it by HttpServerMonitor. Handed out by
// Metrics.
class HttpServerMetrics
{
public:
    HttpServerMetrics(MetricFamilies *families, const QString &server, quint16 port);
    ~HttpServerMetrics();
    HttpServerMetrics(const HttpServerMetrics &) = delete;
    HttpServerMetrics &operator=(const HttpServerMetrics &) = delete;

    void setListening(bool listening);
    void setConnections(int count);
    // Every request counts; a malformed one counts as bad too.
    void requestReceived(bool bad);

    const QString &server() const { return m_server; }
    quint16 port() const { return m_port; }
    bool isListening() const { return m_listening; }
    int connections() const { return m_connections; }
    quint64 requests() const { return m_requests; }
    quint64 badRequests() const { return m_badRequests; }

    void detach();

private:
    MetricFamilies *m_families;
    QString m_server;
    quint16 m_port;
    prometheus::Gauge *m_listeningGauge = nullptr;
    prometheus::Gauge *m_connectionsGauge = nullptr;
    prometheus::Counter *m_requestCounter = nullptr;
    prometheus::Counter *m_badCounter = nullptr;
    bool m_listening = false;
    int m_connections = 0;
    quint64 m_requests = 0;
    quint64 m_badRequests = 0;
};
