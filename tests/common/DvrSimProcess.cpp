/*
 * Runs korva-dvr-sim and ffmpeg as child processes for tests and reads back what they produce.
 * DvrSimProcess::start launches the simulator on port 0 and learns the bound ports by scanning its
 * standard output. get, stats, rtspCount and setMode then all go through one blocking HTTP/1.1 GET
 * on that HTTP port, so start must succeed first. RtspRun collects ffmpeg's output and errors in
 * signal handlers, so data only arrives while an event loop runs, which wait provides. The
 * RtspClient functions decode one 64x36 RGB picture per call and compare left-edge colours.
 */
#include "DvrSimProcess.h"

#include "TestSupport.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTcpSocket>

DvrSimProcess::~DvrSimProcess()
{
    // Terminate comes first so the simulator can exit on its own; kill is used only if it has not
    // ended within five seconds, so the child does not outlive the test.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
}

bool DvrSimProcess::start(const QStringList &args, bool rtsp)
{
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    // Standard error goes to the null device, so only standard output carries the lines parsed
    // below.
    m_process.setStandardErrorFile(QProcess::nullDevice());
    // Port 0 lets the simulator pick free loopback ports, whose numbers are then read back from
    // its output; the caller's arguments come after these.
    QStringList all{QStringLiteral("--port"), QStringLiteral("0")};
    if (rtsp)
        all << QStringLiteral("--rtsp-port") << QStringLiteral("0");
    m_process.start(TestSupport::binDir() + QStringLiteral("/korva-dvr-sim"), all + args);
    if (!m_process.waitForStarted(10000))
        return false;
    QByteArray out;
    const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    const QRegularExpression rtspLine(QStringLiteral("RTSP on 127\\.0\\.0\\.1:(\\d+)"));
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        // Each wait is capped by what is left of the 15 s deadline and never drops below 1 ms, as
        // a negative timeout would make it wait without limit.
        if (!m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            break;
        // Output is accumulated because a line may arrive split across reads; the whole buffer is
        // matched again after each read.
        out += m_process.readAllStandardOutput();
        const auto http = listening.match(QString::fromLatin1(out));
        if (http.hasMatch()) {
            m_httpPort = quint16(http.captured(1).toUInt());
            // If the buffer holds no RTSP line, the capture is empty and the port becomes 0; when
            // RTSP was asked for, start then returns false.
            m_rtspPort = quint16(rtspLine.match(QString::fromLatin1(out)).captured(1).toUInt());
            return !rtsp || m_rtspPort != 0;
        }
    }
    // Reached when the deadline passes or no output came in time, for example because the process
    // exited.
    return false;
}

QByteArray DvrSimProcess::get(const QByteArray &pathAndQuery) const
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), m_httpPort);
    if (!socket.waitForConnected(5000))
        return {};
    // Connection: close makes the simulator end the connection after the reply, so the loop below
    // stops when the socket leaves ConnectedState instead of waiting out the deadline.
    socket.write("GET " + pathAndQuery + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray reply;
    QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired() && socket.state() == QAbstractSocket::ConnectedState) {
        if (socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            reply += socket.readAll();
    }
    // Picks up bytes still buffered when the socket disconnected.
    reply += socket.readAll();
    // The body is everything after the blank line that ends the headers, and the status code is
    // ignored; for example, "HTTP/1.1 200 OK\r\n...\r\n\r\n{}" yields "{}".
    const int end = reply.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : reply.mid(end + 4);
}

QJsonObject DvrSimProcess::stats() const
{
    // An unreachable simulator or a body that is not JSON gives an empty object.
    return QJsonDocument::fromJson(get("/__sim/stats")).object();
}

int DvrSimProcess::rtspCount(const QString &key) const
{
    // A missing "rtsp" object or key reads as 0.
    return stats().value(QStringLiteral("rtsp")).toObject().value(key).toInt();
}

bool DvrSimProcess::setMode(const QByteArray &query) const
{
    // Success is judged only by the body starting with '{'; the empty body of a failed GET gives
    // false.
    return get("/__sim/mode?" + query).startsWith('{');
}

namespace {

// ffmpeg arguments shared by both decoders: scale to 64x36 and write raw RGB, 3 bytes per pixel,
// to standard output.
const QStringList kScaled{QStringLiteral("-vf"), QStringLiteral("scale=64:36"), QStringLiteral("-f"),
                          QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"), QStringLiteral("rgb24"),
                          QStringLiteral("-")};
// 64 * 36 * 3 = 6912 bytes, one whole picture.
constexpr int kPictureBytes = 64 * 36 * 3;

} // namespace

RtspRun::RtspRun()
{
    // Output is drained as it arrives, which needs the caller's event loop to run.
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput,
                     [this] { m_output += m_process.readAllStandardOutput(); });
    QObject::connect(&m_process, &QProcess::readyReadStandardError,
                     [this] { m_errors += m_process.readAllStandardError(); });
    // The elapsed time is stored when ffmpeg ends; until then elapsedMs stays -1.
    QObject::connect(&m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
                     [this] { m_elapsedMs = QDateTime::currentMSecsSinceEpoch() - m_startedAt; });
}

RtspRun::~RtspRun()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

void RtspRun::start(const QString &url, const QString &transport, int frames, int seconds)
{
    // -nostdin keeps ffmpeg off the test's standard input, and -v error limits its standard error
    // to errors, which errors() returns.
    QStringList args{QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                     QStringLiteral("-rtsp_transport"), transport, QStringLiteral("-i"), url};
    // With both frames and seconds at 0, neither limit is added, so ffmpeg plays until the stream
    // ends or the run is killed.
    if (frames > 0)
        args << QStringLiteral("-frames:v") << QString::number(frames);
    if (seconds > 0)
        args << QStringLiteral("-t") << QString::number(seconds);
    args += kScaled;
    // Taken just before start, so elapsedMs includes process startup.
    m_startedAt = QDateTime::currentMSecsSinceEpoch();
    m_process.start(QStringLiteral("ffmpeg"), args);
}

bool RtspRun::wait(int timeoutMs)
{
    return TestSupport::waitUntil([this] { return finished(); }, timeoutMs);
}

QByteArray RtspRun::firstPicture() const
{
    // Only a full first picture counts; a partial one, for example 5000 of 6912 bytes, gives an
    // empty array.
    return m_output.size() >= kPictureBytes ? m_output.left(kPictureBytes) : QByteArray();
}

QByteArray RtspClient::firstPicture(const QString &url, const QString &transport, int timeoutMs, QString *error)
{
    // The run lives only for this call; its destructor kills ffmpeg if the timeout passed first.
    RtspRun run;
    run.start(url, transport);
    run.wait(timeoutMs);
    if (error)
        *error = run.finished() ? run.errors().trimmed() : QStringLiteral("timeout");
    return run.firstPicture();
}

QByteArray RtspClient::jpegPicture(const QString &url)
{
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), QStringList{QStringLiteral("-nostdin"), QStringLiteral("-v"),
                                                       QStringLiteral("error"), QStringLiteral("-i"), url,
                                                       QStringLiteral("-frames:v"), QStringLiteral("1")}
                                               + kScaled);
    // Output is read once, after ffmpeg has stopped or 20 s have passed; anything other than
    // exactly one picture's bytes, such as a cut-off picture, gives an empty array.
    TestSupport::waitUntil([&] { return ffmpeg.state() == QProcess::NotRunning; }, 20000);
    const QByteArray rgb = ffmpeg.readAllStandardOutput();
    return rgb.size() == kPictureBytes ? rgb : QByteArray();
}
QList<int> RtspClient::edgeColour(const QByteArray &rgb)
{
    // Any other size, including the empty result of a failed decode, gives an empty list, which
    // sameColour rejects.
    if (rgb.size() != 64 * 36 * 3)
        return {};
    qint64 sum[3] = {0, 0, 0};
    int n = 0;
    // Rows 10 to 19 and columns 1 to 4 give 40 pixels, so n ends at 40 and each component is the
    // mean of 40 bytes.
    for (int y = 10; y < 20; ++y) {
        for (int x = 1; x < 5; ++x) {
            // Row-major index: the pixel at x=1, y=10 starts at byte (10*64+1)*3 = 1923.
            const int at = (y * 64 + x) * 3;
            for (int c = 0; c < 3; ++c)
                sum[c] += quint8(rgb.at(at + c));
            ++n;
        }
    }
    return {int(sum[0] / n), int(sum[1] / n), int(sum[2] / n)};
}

bool RtspClient::sameColour(const QList<int> &a, const QList<int> &b, int tolerance)
{
    // Empty lists from failed decodes never match, not even each other.
    if (a.size() != 3 || b.size() != 3)
        return false;
    for (int c = 0; c < 3; ++c) {
        // The tolerance applies per component and is inclusive: with 30, 100 against 130 matches
        // but 100 against 131 does not.
        if (qAbs(a.at(c) - b.at(c)) > tolerance)
            return false;
    }
    return true;
}
