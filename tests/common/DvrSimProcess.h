#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>

// korva-dvr-sim as a child process on free loopback ports, with RTSP when
// asked (--rtsp-port 0). Its control paths are read with a short blocking
// HTTP GET.
class DvrSimProcess
{
public:
    ~DvrSimProcess();

    // Starts it with these extra arguments; false if it did not come up.
    bool start(const QStringList &args = {}, bool rtsp = true);
    quint16 httpPort() const { return m_httpPort; }
    quint16 rtspPort() const { return m_rtspPort; }

    // GET of a path on the HTTP port; the body, or empty on failure.
    QByteArray get(const QByteArray &pathAndQuery) const;
    QJsonObject stats() const;
    // Sessions played at one RTSP path since start (or reset); all with "total",
    // those playing now with "active".
    int rtspCount(const QString &key) const;
    bool setMode(const QByteArray &query) const;

private:
    QProcess m_process;
    quint16 m_httpPort = 0;
    quint16 m_rtspPort = 0;
};

// ffmpeg as an RTSP client, run in the background while the caller's event
// loop goes on (the server under test may live in the same process).
class RtspRun
{
public:
    RtspRun();
    ~RtspRun();
    // Reads `frames` pictures (scaled to 64x36 RGB) from the URL, or only
    // opens it and plays for `seconds` when frames is 0.
    void start(const QString &url, const QString &transport = QStringLiteral("tcp"), int frames = 1,
               int seconds = 0);
    // Runs the event loop until ffmpeg ended or timeoutMs passed.
    bool wait(int timeoutMs = 30000);
    bool finished() const { return m_process.state() == QProcess::NotRunning; }
    QByteArray output() const { return m_output; }
    QByteArray firstPicture() const;
    QString errors() const { return QString::fromUtf8(m_errors); }
    int exitCode() const { return m_process.exitCode(); }
    qint64 elapsedMs() const { return m_elapsedMs; }
    qint64 pid() const { return m_process.processId(); }

private:
    QProcess m_process;
    QByteArray m_output;
    QByteArray m_errors;
    qint64 m_startedAt = 0;
    qint64 m_elapsedMs = -1;
};

namespace RtspClient {

// Decodes the first picture of the stream, scaled to 64x36, as RGB bytes;
// empty if none came within timeoutMs. transport: "tcp" or "udp".
QByteArray firstPicture(const QString &url, const QString &transport = QStringLiteral("tcp"),
                        int timeoutMs = 30000, QString *error = nullptr);
// The same of a picture fetched over HTTP (the simulator's JPEG snapshots).
QByteArray jpegPicture(const QString &url);
// Mean colour (r, g, b) of the left edge of a 64x36 picture, below the
// name and above the bar: the channel's own background colour.
QList<int> edgeColour(const QByteArray &rgb);
// True when two colours are within tolerance on every component.
bool sameColour(const QList<int> &a, const QList<int> &b, int tolerance = 30);

} // namespace RtspClient
