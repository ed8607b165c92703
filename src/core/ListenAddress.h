#pragma once

#include <QHostAddress>
#include <QString>

// The address the service's HTTP servers and streamers listen on, from
// settings.ini's bindAddress: empty for every address, else one IP
// address of this machine (no host name: a name could resolve elsewhere
// later). A value that is no address is invalid, and nothing listens.
class ListenAddress
{
public:
    static ListenAddress parse(const QString &setting);

    bool isValid() const { return m_valid; }
    // QHostAddress::Any when the setting is empty.
    const QHostAddress &address() const { return m_address; }
    // The setting as given ("" for every address).
    const QString &text() const { return m_text; }
    // "bindAddress \"lan0\" is not an IP address"
    QString error() const;
    // "127.0.0.1" or "every address", for the log.
    QString describe() const;

private:
    bool m_valid = true;
    QHostAddress m_address = QHostAddress(QHostAddress::Any);
    QString m_text;
};
