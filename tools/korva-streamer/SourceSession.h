#pragma once

#include "Backoff.h"
#include "RtspUrl.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <memory>

class SourceOutput;

// One RTSP session with one camera, shared by every output that shows it.
// Opened when the first output attaches, closed some time after the last one
// detaches. The camera's RTP packets are relayed as they came (no depayload,
// no decode): the first video stream the camera offers, over interleaved TCP.
// A camera that refuses, does not answer in time or falls silent while
// playing fails the session: its outputs are told and detached, and further
// attempts wait for the back-off.
class SourceSession : public QObject
{
    Q_OBJECT
public:
    struct Timing
    {
        int answerMs = 5000;   // from opening to the first packet
        int silenceMs = 5000;  // between packets while playing
        int lingerMs = 10000;  // from the last output leaving to closing
    };

    // Whether a source may be asked now, readable from any thread and for as
    // long as a holder keeps it (the RTSP server's threads may outlive the
    // session).
    class Gate
    {
    public:
        Gate() { m_clock.start(); }
        bool open() const { return now() >= m_nextAttemptAt.load(); }
        qint64 now() const { return m_clock.elapsed(); }
        void closeUntil(qint64 at) { m_nextAttemptAt.store(at); }

    private:
        QElapsedTimer m_clock;
        std::atomic<qint64> m_nextAttemptAt{0};
    };

    SourceSession(const QString &url, const Timing &timing, QObject *parent = nullptr);
    ~SourceSession() override;

    // Display names of the mounts that show this source, for log lines.
    void addName(const QString &name);
    QString label() const { return m_names.join(QStringLiteral(", ")); }

    // False while a failed source waits out its back-off.
    bool available() const { return m_gate->open(); }
    std::shared_ptr<const Gate> gate() const { return m_gate; }

    // Opens the source if needed. False (and nothing attached) while the
    // back-off holds.
    bool attach(SourceOutput *output);
    void detach(SourceOutput *output);

    bool isOpen() const { return m_pipeline != nullptr; }
    bool isPlaying() const { return m_playing; }
    int outputCount() const { return m_outputs.size(); }

Q_SIGNALS:
    void opened();
    void closed();
    void failed(const QString &reason);

private:
    void open();
    void close();
    void fail(const QString &reason);
    void check();
    void deliver(quint64 generation, const std::shared_ptr<GstSample> &sample);
    bool handleBusMessage(GstMessage *message);
    qint64 now() const { return m_gate->now(); }

    static GstFlowReturn onNewSample(GstAppSink *sink, gpointer self);
    static gboolean onBusMessage(GstBus *bus, GstMessage *message, gpointer self);

    RtspUrl m_url;
    QString m_secret;  // the password, scrubbed from any text the library gives
    Timing m_timing;
    QStringList m_names;
    QList<SourceOutput *> m_outputs;
    GstElement *m_pipeline = nullptr;
    guint m_busWatch = 0;
    GstCaps *m_caps = nullptr;
    bool m_playing = false;
    std::atomic<quint64> m_generation{0};  // read by the camera's thread
    qint64 m_openedAt = 0;
    qint64 m_lastPacketAt = 0;
    Backoff m_backoff;
    std::shared_ptr<Gate> m_gate = std::make_shared<Gate>();
    QTimer m_checkTimer;
    QTimer m_lingerTimer;
};
