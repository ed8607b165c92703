/*
 * Combines the parsed bindAddress and the TLS files into one plan: isOpen(), problems() and
 * summary() decide and report whether and how the servers listen, and prepare() hands the address
 * and TLS set-up to each server.
 */
#include "ListenPlan.h"

#include "Config.h"
#include "QtHttpServer.h"

ListenPlan::ListenPlan(const ListenAddress &address, const TlsFiles &tls)
    : m_address(address)
    , m_tls(tls)
{
}

ListenPlan ListenPlan::fromConfig(const Config &config)
{
    return ListenPlan(ListenAddress::parse(config.bindAddress),
                      TlsFiles::load(config.tlsCertificate, config.tlsKey, config.appDir));
}

QStringList ListenPlan::problems() const
{
    QStringList lines;
    // Each wrong setting gives its own line, so an empty list means the plan is open.
    if (!m_address.isValid())
        lines << m_address.error();
    if (m_tls.isRefused())
        lines << m_tls.error();
    return lines;
}

QString ListenPlan::summary() const
{
    // Nothing to log for a closed plan, or for one on every address over plain HTTP.
    if (!isOpen() || (m_address.text().isEmpty() && !m_tls.isSecure()))
        return QString();
    // "HTTP servers listen on 127.0.0.1, HTTPS with /opt/korva/site.pem (...) and the key ..."
    QString line = QStringLiteral("HTTP servers listen on %1").arg(m_address.describe());
    if (m_tls.isSecure())
        line += QStringLiteral(", ") + m_tls.summary();
    return line;
}

void ListenPlan::prepare(QtHttpServer *server) const
{
    server->setListenAddress(m_address.address());
    m_tls.applyTo(server);
}
