#pragma once

#include <QSize>
#include <QString>

// How one simulated DVR behaves; filled from the command line or by tests.
struct SimConfig
{
    quint16 port = 8000;          // 0: any free port
    int channels = 16;            // snapshot channels 1..channels
    QSize size = QSize(640, 360); // snapshot size in pixels
    int quality = 80;             // JPEG quality 0..100
    bool staticImages = false;    // one pre-encoded picture per channel
    QString name = QStringLiteral("korva-dvr-sim"); // drawn on every picture
    QString user;                 // Basic credentials; both empty: no auth
    QString password;
    int delayMs = 0;              // fault modes at start-up
    bool fail = false;
    bool hang = false;
    bool truncate = false;
    int inputs = 4;               // alarm inputs (blink elements, gpi selects)
    int outputs = 4;              // alarm outputs (gpo selects)
    QString inputStates;          // initial inputs, e.g. "1010"; missing ones are 0
    QString gpiStates;            // initial gpi select values; missing ones are 1
    int blinkMs = 0;              // toggle input 1 this often; 0: never
    int idleTimeoutMs = 30000;    // close a connection that sends no request for this long
    int maxConnections = 256;
    int rtspPort = -1;            // RTSP port on 127.0.0.1; -1: no RTSP, 0: any free port
    int fps = 15;                 // frames per second of the RTSP video
    int bitrateKbps = 1000;       // H.264 bit rate of the RTSP video
    int rtspLoopS = 0;            // >0: RTSP serves a loop of this many seconds, encoded at start
    bool verbose = false;         // one stderr line per request
};
