#pragma once

#include "AlarmBoard.h"
#include "SimConfig.h"
#include "SimFaults.h"
#include "SimRequest.h"
#include "SimResponse.h"
#include "SimStats.h"
#include "SnapshotRenderer.h"

#include <QObject>
#include <QTimer>

// What one simulated DVR answers, without any socket: the snapshot pages
// of its cameras (/snapshotN.jpg and /axis-cgi/jpg/image.cgi?camera=N), its
// alarm page (/alarm.htm), Basic authentication, fault modes, and the
// control paths under /__sim/ that tests use to steer it. A connection asks
// plan() when a request arrives and respond() when it is time to answer.
class DvrSimulator : public QObject
{
    Q_OBJECT
public:
    struct Plan
    {
        bool hang = false;     // never answer (until hang mode is switched off)
        int delayMs = 0;       // answer after this long
        bool truncate = false; // send half the body, then close
    };

    explicit DvrSimulator(const SimConfig &config, QObject *parent = nullptr);

    static bool isControlPath(const QByteArray &path) { return path.startsWith("/__sim/"); }

    // Called once per request on arrival: counts it (control paths are not
    // counted) and decides the fault treatment from the current mode.
    // Control paths are never faulted.
    Plan plan(const SimRequest &request);
    // The answer, built now (a delayed snapshot shows the time it was sent).
    SimResponse respond(const SimRequest &request);

    SimFaults faults() const { return m_faults; }
    void setFaults(const SimFaults &faults);

    const SimStats &stats() const { return m_stats; }
    // RTSP sessions played per path, and those playing now.
    SimStats &rtspStats() { return m_rtspStats; }
    void setRtspActive(int n) { m_rtspActive = n; }
    AlarmBoard &board() { return m_board; }
    const SimConfig &config() const { return m_config; }
    // Live pictures served so far for the channel.
    quint64 frameCount(int channel) const { return m_renderer.frameCount(channel); }

signals:
    // Hang mode was switched off: requests held so far are to be answered.
    void hangReleased();
    // Any fault mode was set (the RTSP server follows its own).
    void faultsChanged();

private:
    SimResponse control(const SimRequest &request);
    SimResponse setMode(const SimRequest &request);
    SimResponse setPin(const SimRequest &request, bool output);
    SimResponse snapshot(int channel, const QByteArray &profile);
    SimResponse snapshotFormA(const QByteArray &path);
    SimResponse snapshotFormB(const QByteArray &query);
    SimResponse alarmPage(const QByteArray &query);
    bool authorised(const SimRequest &request) const;
    QByteArray modeJson() const;
    QByteArray statsJson() const;

    SimConfig m_config;
    SimFaults m_faults;
    SimStats m_stats;
    SimStats m_rtspStats;
    int m_rtspActive = 0;
    AlarmBoard m_board;
    SnapshotRenderer m_renderer;
    QTimer m_blinkTimer;
};
