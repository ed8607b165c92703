#pragma once

#include <QTcpServer>

// The listening socket of a QtHttpServer: adopts each accepted connection as
// a plain or a TLS socket.
class QtHttpServerWrapper : public QTcpServer
{
    Q_OBJECT

public:
    explicit QtHttpServerWrapper(QObject *parent = nullptr);

    bool useSecure() const { return m_useSecure; }
    void setUseSecure(bool ssl = true) { m_useSecure = ssl; }

protected:
    void incomingConnection(qintptr handle) override;

private:
    bool m_useSecure = false;
};
