#pragma once

#include "RtspUrl.h"

#include <QObject>
#include <QTimer>

class QTcpSocket;

// Checks one RTSP source: connects over TCP, sends OPTIONS and reads the
// status line. Reachable means an RTSP server answered, whatever its status
// (401 Unauthorized still shows the source is there). One check per object.
class RtspProbe : public QObject
{
    Q_OBJECT
public:
    explicit RtspProbe(const QString &url, int timeoutMs = 5000, QObject *parent = nullptr);

    void start();

signals:
    // detail: the status line, or why the source could not be reached.
    void finished(bool reachable, const QString &detail);

private:
    void finish(bool reachable, const QString &detail);

    RtspUrl m_url;
    QTcpSocket *m_socket;
    QTimer m_timeout;
    QByteArray m_buffer;
    bool m_done = false;
};
