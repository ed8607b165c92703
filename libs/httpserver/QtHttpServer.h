#pragma once

#include "QtHttpLogLimiter.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslError>
#include <QSslKey>
#include <QSslSocket>
#include <QString>

class QTcpSocket;
class QtHttpClientWrapper;
class QtHttpReply;
class QtHttpRequest;
class QtHttpServerWrapper;

// An HTTP/1.1 server on one TCP port, optionally over TLS. Reports the
// arrival and departure of each connection by its guid and hands every
// complete request to the application through requestNeedsReply; the
// handler fills the reply before it returns.
class QtHttpServer : public QObject
{
    Q_OBJECT

public:
    explicit QtHttpServer(QObject *parent = nullptr);
    ~QtHttpServer() override;

    static QString defaultServerName() { return QStringLiteral("The Qt5 HTTP Server"); }
    // A connection that started a request and has not completed it after
    // this long is dropped.
    static constexpr int DefaultRequestTimeout = 60000;

    const QString &serverName() const { return m_serverName; }
    const QByteArray &serverNameUtf8() const { return m_serverNameUtf8; }
    quint16 serverPort() const;
    QString errorString() const;
    bool isListening() const;
    bool useSecure() const { return m_useSecure; }
    // The address start() listens on: every address unless set.
    const QHostAddress &listenAddress() const { return m_listenAddress; }
    void setListenAddress(const QHostAddress &address) { m_listenAddress = address; }
    int clientCount() const { return m_clients.size(); }

    // A connection that sits between requests this long is closed (one that
    // streams in boundary mode never is).
    static constexpr int DefaultIdleTimeout = 60000;
    // A TLS connection whose handshake has not finished after this long is
    // dropped.
    static constexpr int DefaultHandshakeTimeout = 10000;
    // Connections held at once; further clients wait in the kernel's
    // listen backlog until one closes. One remote address holds at most
    // half of them: a proxy in front of many clients still fits, and no one
    // host can take the whole port.
    static constexpr int DefaultMaxConnections = 1000;
    // A connection with bytes to send that has sent none of them for this
    // long (a peer that reads nothing, a stream nobody takes) is closed.
    static constexpr int DefaultWriteStallTimeout = 30000;

    int requestTimeout() const { return m_requestTimeout; }
    // The timeouts apply to connections accepted afterwards.
    void setRequestTimeout(int msec) { m_requestTimeout = msec; }
    int idleTimeout() const { return m_idleTimeout; }
    void setIdleTimeout(int msec) { m_idleTimeout = msec; }
    int handshakeTimeout() const { return m_handshakeTimeout; }
    void setHandshakeTimeout(int msec) { m_handshakeTimeout = msec; }
    int writeStallTimeout() const { return m_writeStallTimeout; }
    void setWriteStallTimeout(int msec) { m_writeStallTimeout = msec; }
    int maxConnections() const;
    void setMaxConnections(int count);
    int maxConnectionsPerAddress() const;

    // Logs a malformed header line a client sent: cut short, and only a
    // few times a second however many clients send them.
    void logBadHeaderLine(const QByteArray &line);
    static constexpr int LoggedLineLength = 200;

signals:
    void started(quint16 port);
    void stopped();
    void error(const QString &msg);
    void clientConnected(const QString &guid);
    void clientDisconnected(const QString &guid);
    void requestNeedsReply(QtHttpRequest *request, QtHttpReply *reply);
    // A request the server could not parse and answered itself (400, 413,
    // 431, 501); it never reaches requestNeedsReply.
    void badRequest(int statusCode);

public slots:
    void start(quint16 port = 0);
    void stop();
    void setServerName(const QString &serverName);
    void setUseSecure(bool ssl = true);
    void setPrivateKey(const QSslKey &key) { m_privateKey = key; }
    void setCertificates(const QList<QSslCertificate> &certs) { m_certificates = certs; }

private slots:
    void onClientConnected();
    void onClientDisconnected();
    void onClientSslEncrypted() {}
    void onClientSslPeerVerifyError(const QSslError &) {}
    void onClientSslErrors(const QList<QSslError> &) {}
    void onClientSslModeChanged(QSslSocket::SslMode) {}

private:
    bool m_useSecure = false;
    QHostAddress m_listenAddress = QHostAddress(QHostAddress::Any);
    QSslKey m_privateKey;
    QList<QSslCertificate> m_certificates;
    QString m_serverName;
    QByteArray m_serverNameUtf8;
    QtHttpServerWrapper *m_listener;
    QHash<QTcpSocket *, QtHttpClientWrapper *> m_clients;
    int m_requestTimeout = DefaultRequestTimeout;
    int m_idleTimeout = DefaultIdleTimeout;
    int m_handshakeTimeout = DefaultHandshakeTimeout;
    int m_writeStallTimeout = DefaultWriteStallTimeout;
    QtHttpLogLimiter m_badRequestLog;
};
