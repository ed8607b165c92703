#pragma once

#include "CentralEndpoint.h"
#include "CurveKeyFile.h"
#include "ZapHandler.h"
#include "svc.pb.h"

#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QTimer>

#include <memory>

class QTextStream;

// What the console is to do, as given on the command line.
struct ConsoleOptions
{
    QString address = QStringLiteral("127.0.0.1");
    quint16 pubPort = 5001;
    quint16 pullPort = 5002;
    int pingIntervalMs = 5000;
    qint32 probe = 1;
    QString clientId;            // empty: every service that registers
    bool hasSite = false;
    SystemData site;
    int repushIntervalMs = 0;    // 0: only at registration
    QList<QPair<int, QString>> ioPages;  // IO id, page content
    bool once = false;
    CurveKeyPair key;               // empty: in clear
    bool hasAllowList = false;      // with a key: only these service keys
    QSet<QByteArray> allowedKeys;
};

// Plays Central for one site: pings, prints every hello and pong, answers a
// hello with the acknowledgement and pushes the site configuration and the
// IO pages to the registered service.
class CentralConsole : public QObject
{
    Q_OBJECT
public:
    CentralConsole(const ConsoleOptions &options, QTextStream &out, QObject *parent = nullptr);

    bool start(QString *error);

    // The packets Central sends, as it sends them.
    static Packet pingPacket(qint32 number);
    static Packet helloAck(const QString &clientId);
    static Packet dataPacket(const QString &clientId, const SystemData &site);
    static Packet generateIoPacket(const QString &clientId, int ioId, const QString &page);

signals:
    // With --once, after everything has been sent.
    void finished();

private slots:
    void ping();
    void handlePayload(QByteArray payload);
    void repush();

private:
    void push(const QString &clientId);
    void print(const QString &line);
    void send(const Packet &packet);

    ConsoleOptions m_options;
    QTextStream &m_out;
    CentralEndpoint m_endpoint;
    // Closed before the endpoint's context ends.
    std::unique_ptr<ZapHandler> m_zap;
    QTimer m_pingTimer;
    QTimer m_repushTimer;
    QSet<QString> m_registered;
};
