// korva-bench-rtsp-clients URL CLIENTS SECONDS FPS [PID...]
// Plays one RTSP URL with CLIENTS players at once (RTP interleaved over TCP,
// as a minimal client: DESCRIBE, SETUP, PLAY, then reading) for SECONDS, and
// prints one line of key=value figures: frames received per player (lowest,
// median), frames lost per player (pictures with a packet missing: a gap in
// the RTP sequence numbers), the megabits delivered in all, and the CPU
// seconds each PID used meanwhile. FPS is the source's frame rate (for the
// frames it sent while measuring).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // Splitting after the last ')' skips the command name, which may hold spaces or parentheses; +
    // 2 steps over ") ". A PID whose file can't be opened reads as 0 seconds.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

// m_state walks 0 (DESCRIBE sent), 1 (SETUP sent), 2 (PLAY sent), 3 (playing); each request goes
// out from the previous reply, and main reads the public counters.
class Player : public QObject
{
public:
    explicit Player(const QUrl &url) : m_url(url)
    {
        // Only DESCRIBE starts on connect; SETUP and PLAY follow from reply().
        connect(&m_socket, &QTcpSocket::connected, this, [this] { request("DESCRIBE", m_url.toString(), "Accept: application/sdp\r\n"); });
        connect(&m_socket, &QTcpSocket::readyRead, this, [this] { read(); });
        // Without a port in the URL, 554 is used.
        m_socket.connectToHost(m_url.host(), quint16(m_url.port(554)));
    }
    bool playing = false;
    bool failed = false;
    qint64 bytes = 0;
    // All packets of one picture carry the same RTP timestamp, so the set's size is the number of
    // pictures received.
    QSet<quint32> frames;  // distinct RTP timestamps
    quint32 firstTs = 0, lastTs = 0;
    bool haveTs = false;

    qint64 lost() const { return gaps; }
    // Each break in the sequence counts once whatever its size: 10 followed by 15 adds 1.
    qint64 gaps = 0;
    quint16 lastSeq = 0;
    bool haveSeq = false;
    void stop() { m_socket.abort(); }

private:
    // CSeq counts from 1; the Session header joins once SETUP's reply has set m_session, and
    // `extra` must end with its own "\r\n".
    void request(const char *method, const QString &url, const QByteArray &extra = QByteArray())
    {
        m_socket.write(QByteArray(method) + ' ' + url.toUtf8() + " RTSP/1.0\r\nCSeq: " + QByteArray::number(++m_cseq)
                       + "\r\n" + extra + (m_session.isEmpty() ? QByteArray() : "Session: " + m_session + "\r\n")
                       + "\r\n");
    }

    // The buffer mixes interleaved frames ('$', channel, 16-bit big-endian length, data) and text
    // replies; the loop stops at the first incomplete one and waits for more bytes.
    void read()
    {
        m_buffer += m_socket.readAll();
        while (!m_buffer.isEmpty()) {
            if (m_buffer.at(0) == '$') {
                if (m_buffer.size() < 4)
                    return;
                // Big-endian, e.g. bytes 0x05 0xDC give 1500.
                const int length = (quint8(m_buffer.at(2)) << 8) | quint8(m_buffer.at(3));
                if (m_buffer.size() < 4 + length)
                    return;
                // Channel 0 carries RTP (interleaved=0-1); 12 bytes is the fixed RTP header read
                // by packet(). Channel 1 is counted in `bytes` but not parsed, and the 4-byte
                // prefix is never counted.
                if (m_buffer.at(1) == 0 && length >= 12)
                    packet(m_buffer.constData() + 4);
                bytes += length;
                m_buffer.remove(0, 4 + length);
                continue;
            }
            // A text reply is taken only with its whole body, e.g. the SDP of DESCRIBE.
            const int end = m_buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            QByteArray head = m_buffer.left(end + 4);
            int contentLength = 0;
            for (const QByteArray &line : head.split('\n')) {
                // 15 is the length of "content-length:".
                if (line.toLower().startsWith("content-length:"))
                    contentLength = line.mid(15).trimmed().toInt();
            }
            if (m_buffer.size() < end + 4 + contentLength)
                return;
            const QByteArray body = m_buffer.mid(end + 4, contentLength);
            m_buffer.remove(0, end + 4 + contentLength);
            reply(head, body);
        }
    }

    // The name matches case-insensitively; trimmed() drops the '\r' that splitting on '\n' leaves.
    static QByteArray header(const QByteArray &head, const QByteArray &name)
    {
        for (const QByteArray &line : head.split('\n')) {
            if (line.toLower().startsWith(name.toLower() + ':'))
                return line.mid(name.size() + 1).trimmed();
        }
        return {};
    }

    void reply(const QByteArray &head, const QByteArray &body)
    {
        // Any reply other than 200 marks the player failed and closes it.
        if (!head.startsWith("RTSP/1.0 200")) {
            failed = true;
            m_socket.abort();
            return;
        }
        if (m_state == 0) {
            QByteArray base = header(head, "Content-Base");
            if (base.isEmpty())
                base = m_url.toString().toUtf8() + '/';
            m_base = QString::fromUtf8(base);
            QByteArray control = "stream=0";
            bool video = false;
            for (const QByteArray &line : body.split('\n')) {
                if (line.startsWith("m="))
                    video = line.startsWith("m=video");
                if (video && line.startsWith("a=control:")) {
                    control = line.mid(10).trimmed();
                    break;
                }
            }
            const QString setupUrl = control.startsWith("rtsp://") ? QString::fromUtf8(control) : m_base + QString::fromUtf8(control);
            m_state = 1;
            request("SETUP", setupUrl, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
        } else if (m_state == 1) {
            // Only the id before ';' is kept, dropping e.g. ";timeout=60".
            m_session = header(head, "Session").split(';').first();
            m_state = 2;
            // PLAY addresses the base URL, not the track.
            request("PLAY", m_base, "Range: npt=0.000-\r\n");
        } else if (m_state == 2) {
            m_state = 3;
            playing = true;
        }
    }

    void packet(const char *rtp)
    {
        // Sequence bytes 2–3 compare in quint16, so 65535 followed by 0 is no gap.
        const quint16 seq = quint16((quint8(rtp[2]) << 8) | quint8(rtp[3]));
        if (haveSeq && seq != quint16(lastSeq + 1))
            ++gaps;
        lastSeq = seq;
        haveSeq = true;
        const quint32 ts = (quint32(quint8(rtp[4])) << 24) | (quint32(quint8(rtp[5])) << 16)
                           | (quint32(quint8(rtp[6])) << 8) | quint32(quint8(rtp[7]));
        if (!haveTs) {
            firstTs = ts;
            haveTs = true;
        }
        // The signed difference orders timestamps across wraparound, e.g. 0xFFFFFFF0 then 0x10
        // moves forward.
        if (qint32(ts - lastTs) > 0 || frames.isEmpty())
            lastTs = ts;
        frames.insert(ts);
    }

    QUrl m_url;
    QTcpSocket m_socket;
    QByteArray m_buffer;
    QByteArray m_session;
    QString m_base;
    int m_cseq = 0;
    int m_state = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5) {
        std::fprintf(stderr, "usage: korva-bench-rtsp-clients URL CLIENTS SECONDS FPS [PID...]\n");
        return 2;
    }
    const QUrl url(args.at(1));
    // toInt gives 0 for non-numbers; with 0 clients `frames` stays empty and the medians print 0.
    const int clients = args.at(2).toInt();
    const int seconds = args.at(3).toInt();
    const int fps = args.at(4).toInt();
    QList<qint64> pids;
    for (int i = 5; i < args.size(); ++i)
        pids.append(args.at(i).toLongLong());

    // Player is a QObject and can't be copied, so each one lives behind a pointer.
    std::vector<std::unique_ptr<Player>> players;
    for (int i = 0; i < clients; ++i)
        players.push_back(std::make_unique<Player>(url));

    // The measurement starts once every player plays (or 20 s have passed).
    QList<double> cpuStart;
    QElapsedTimer clock;
    qint64 bytesAtStart = 0;
    QTimer poll;
    bool measuring = false;
    QElapsedTimer waiting;
    waiting.start();
    // A 100 ms poll first waits for the start, then for the window's end.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!measuring) {
            const bool all = std::all_of(players.begin(), players.end(), [](const auto &p) { return p->playing || p->failed; });
            // After 20 s, measuring starts even if some players never play; they count as failed
            // at the end.
            if (!all && waiting.elapsed() < 20000)
                return;
            measuring = true;
            for (qint64 pid : pids)
                cpuStart.append(cpuSeconds(pid));
            // Pictures and gaps restart at zero, while bytes stay cumulative and are subtracted at
            // the end; haveSeq is kept, so sequence continuity carries across the start.
            for (const auto &p : players) {
                bytesAtStart += p->bytes;
                p->frames.clear();
                p->haveTs = false;
                p->gaps = 0;
            }
            clock.start();
            return;
        }
        if (clock.elapsed() < seconds * 1000)
            return;
        QByteArray line;
        for (int i = 0; i < pids.size(); ++i)
            line += " cpu" + QByteArray::number(i) + '=' + QByteArray::number(cpuSeconds(pids.at(i)) - cpuStart.at(i), 'f', 2);
        std::vector<qint64> frames;
        qint64 lostMax = 0, lostTotal = 0, bytes = 0;
        int failed = 0;
        for (const auto &p : players) {
            frames.push_back(p->frames.size());
            lostMax = qMax(lostMax, p->lost());
            lostTotal += p->lost();
            bytes += p->bytes;
            // A player counts as failed if it failed or never reached playing.
            failed += p->failed || !p->playing ? 1 : 0;
            p->stop();
        }
        std::sort(frames.begin(), frames.end());
        // E.g. 12,500,000 bytes in the window give 100.0 megabits.
        const double megabits = double(bytes - bytesAtStart) * 8 / 1e6;
        // `sent` is elapsed ms × FPS / 1000, e.g. 10,050 ms at 25 fps gives 251; the median takes
        // frames[size / 2], the upper middle for an even count.
        std::printf("clients=%d failed=%d sent=%lld frames_min=%lld frames_median=%lld lost_max=%lld lost_total=%lld megabits=%.1f seconds=%.1f%s\n",
                    clients, failed, (long long)(clock.elapsed() * fps / 1000), frames.empty() ? 0LL : (long long)frames.front(),
                    frames.empty() ? 0LL : (long long)frames[frames.size() / 2], (long long)lostMax,
                    (long long)lostTotal, megabits, clock.elapsed() / 1000.0, line.constData());
        app.quit();
    });
    poll.start(100);
    return app.exec();
}
