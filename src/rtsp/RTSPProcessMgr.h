#pragma once

#include <QObject>

// Keeps one RTSP streamer process per output port alive through the watchdog.
class RTSPProcessMgr : public QObject
{
    Q_OBJECT
public:
    explicit RTSPProcessMgr(QObject *parent = nullptr);
    ~RTSPProcessMgr() override;

    void start();
    void stop();
    void restart();
};
