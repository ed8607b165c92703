/*
 * Tracks one HTTP server's listening flag, its connection count and its total and bad request
 * counts, both as plain members and as Prometheus series labelled with the server and port. The
 * constructor adds one series to each of four families. Each update writes the member and, while
 * attached, the series. After detach() the series are removed, while the members keep counting.
 */
#include "HttpServerMetrics.h"

#include "MetricFamilies.h"

HttpServerMetrics::HttpServerMetrics(MetricFamilies *families, const QString &server, quint16 port)
    : m_families(families)
    , m_server(server)
    , m_port(port)
{
    // A server "web" on port 8080 gets the labels server="web" and port="8080".
    const prometheus::Labels labels{{"server", MetricFamilies::utf8(server)}, {"port", std::to_string(port)}};
    m_listeningGauge = &families->httpListening.Add(labels);
    m_connectionsGauge = &families->httpConnections.Add(labels);
    m_requestCounter = &families->httpRequests.Add(labels);
    m_badCounter = &families->httpBadRequests.Add(labels);
}

HttpServerMetrics::~HttpServerMetrics() = default;

void HttpServerMetrics::setListening(bool listening)
{
    m_listening = listening;
    // m_families is null after detach(), and the series pointers must then not be used.
    if (m_families)
        m_listeningGauge->Set(listening ? 1 : 0);
}

void HttpServerMetrics::setConnections(int count)
{
    m_connections = count;
    if (m_families)
        m_connectionsGauge->Set(count);
}

void HttpServerMetrics::requestReceived(bool bad)
{
    ++m_requests;
    if (bad)
        ++m_badRequests;
    // The plain counts keep going after detach().
    if (!m_families)
        return;
    m_requestCounter->Increment();
    if (bad)
        m_badCounter->Increment();
}

void HttpServerMetrics::detach()
{
    if (!m_families)
        return;
    // Each series removed here was added in the constructor. Clearing m_families makes a second
    // detach() do nothing.
    m_families->httpListening.Remove(m_listeningGauge);
    m_families->httpConnections.Remove(m_connectionsGauge);
    m_families->httpRequests.Remove(m_requestCounter);
    m_families->httpBadRequests.Remove(m_badCounter);
    m_families = nullptr;
}
