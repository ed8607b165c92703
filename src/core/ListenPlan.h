#pragma once

#include "ListenAddress.h"
#include "TlsFiles.h"

#include <QStringList>

class Config;
class QtHttpServer;

// How the service's HTTP servers (the video ports and the events port)
// listen, from settings.ini: on which address, plain or over TLS, or not at
// all when either setting is wrong: never wider or plainer than asked.
class ListenPlan
{
public:
    // Every address, plain HTTP.
    ListenPlan() = default;
    ListenPlan(const ListenAddress &address, const TlsFiles &tls);
    // Reads the TLS files the configuration names.
    static ListenPlan fromConfig(const Config &config);

    // False when a setting is wrong: the servers then stay closed.
    bool isOpen() const { return m_address.isValid() && !m_tls.isRefused(); }
    // What is wrong, one log line each.
    QStringList problems() const;
    // One log line for a plan that differs from every address and plain
    // HTTP; empty otherwise.
    QString summary() const;

    const ListenAddress &address() const { return m_address; }
    const TlsFiles &tls() const { return m_tls; }

    // Gives a server its address and TLS set-up, before it starts.
    void prepare(QtHttpServer *server) const;

private:
    ListenAddress m_address;
    TlsFiles m_tls;
};
