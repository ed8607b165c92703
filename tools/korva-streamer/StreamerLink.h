#pragma once

#include <QList>
#include <QObject>
#include <QPair>
#include <QTimer>

class zmqIPC_Slave;

// The streamer's side of the IPC conversation with the service: announces
// itself under its key ("reset$Cadmill$<version>"), collects its sources
// ("url"), hands them over on "streaming", pings every 5 s and reports
// "kill". Knows nothing of RTSP.
class StreamerLink : public QObject
{
    Q_OBJECT
public:
    using Source = QPair<QString, QString>;  // (RTSP URL, display name)

    StreamerLink(const QString &endpoint, const QString &key, QObject *parent = nullptr);
    ~StreamerLink() override;

    void setPingInterval(int ms) { m_pingTimer.setInterval(ms); }

    bool start();

    // Splits a "url" message's fields: the display name is the last field,
    // the URL everything between (a password may hold "$").
    static Source parseUrlFields(const QStringList &fields);

Q_SIGNALS:
    // The sources collected since the previous "streaming".
    void sourcesReceived(const QList<StreamerLink::Source> &sources);
    void killed();

private:
    void handleMessage(const QString &sender, const QString &message);

    zmqIPC_Slave *m_slave;
    QTimer m_pingTimer;
    QList<Source> m_pending;
};
