#include "ListenAddress.h"

#include <QAbstractSocket>

ListenAddress ListenAddress::parse(const QString &setting)
{
    ListenAddress result;
    result.m_text = setting.trimmed();
    if (result.m_text.isEmpty())
        return result;
    QHostAddress address;
    // Only IPv4 and IPv6 literals; a scope (fe80::1%eth0) is part of one.
    if (!address.setAddress(result.m_text)
        || (address.protocol() != QAbstractSocket::IPv4Protocol
            && address.protocol() != QAbstractSocket::IPv6Protocol)) {
        result.m_valid = false;
        result.m_address = QHostAddress();
        return result;
    }
    result.m_address = address;
    return result;
}

QString ListenAddress::error() const
{
    if (m_valid)
        return QString();
    // Cut: the file is the installer's, but a line of the log stays a line.
    return QStringLiteral("bindAddress \"%1\" is not an IP address").arg(m_text.left(100));
}

QString ListenAddress::describe() const
{
    if (!m_valid)
        return error();
    return m_text.isEmpty() ? QStringLiteral("every address") : m_address.toString();
}
