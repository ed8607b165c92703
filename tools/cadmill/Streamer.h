#pragma once

#include <QList>
#include <QObject>
#include <QPair>
#include <QTimer>

class zmqIPC_Slave;

// The stand-in streamer's conversation with the service: announces itself
// under its key, collects its sources ("url"), and on "streaming" lists them
// (passwords masked) and checks each with an RTSP OPTIONS request. Pings every
// 5 s; quits on "kill". It does not re-stream anything.
class Streamer : public QObject
{
    Q_OBJECT
public:
    using Source = QPair<QString, QString>;  // (RTSP URL, display name)

    Streamer(const QString &endpoint, const QString &key, QObject *parent = nullptr);
    ~Streamer() override;

    void setPingInterval(int ms) { m_pingTimer.setInterval(ms); }
    void setProbeTimeout(int ms) { m_probeTimeoutMs = ms; }

    bool start();

    // Splits a "url" message's fields: the display name is the last field,
    // the URL everything between (a password may hold "$").
    static Source parseUrlFields(const QStringList &fields);

signals:
    void killed();

private:
    void handleMessage(const QString &sender, const QString &message);
    void startStreaming();

    zmqIPC_Slave *m_slave;
    QString m_key;
    QTimer m_pingTimer;
    int m_probeTimeoutMs = 5000;
    QList<Source> m_pending;
};
