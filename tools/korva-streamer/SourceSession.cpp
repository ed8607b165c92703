#include "SourceSession.h"

#include "RtpCaps.h"
#include "SourceOutput.h"

#include <QDebug>

#include <gst/app/gstappsink.h>

namespace {

constexpr int kCheckIntervalMs = 250;
// Packets waiting between the camera's thread and the main loop; beyond
// this the oldest are dropped, so a stalled loop cannot eat the memory.
constexpr guint kMaxQueuedPackets = 2000;

// Takes the first video stream the camera offers, nothing else.
gboolean onSelectStream(GstElement *src, guint, GstCaps *caps, gpointer)
{
    if (g_object_get_data(G_OBJECT(src), "korva-chosen"))
        return FALSE;
    const GstStructure *s = gst_caps_get_structure(caps, 0);
    const char *media = s ? gst_structure_get_string(s, "media") : nullptr;
    if (!media || g_strcmp0(media, "video") != 0)
        return FALSE;
    g_object_set_data(G_OBJECT(src), "korva-chosen", GINT_TO_POINTER(1));
    return TRUE;
}

void onPadAdded(GstElement *, GstPad *pad, gpointer sink)
{
    GstPad *sinkPad = gst_element_get_static_pad(GST_ELEMENT(sink), "sink");
    if (!gst_pad_is_linked(sinkPad))
        gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
}

} // namespace

SourceSession::SourceSession(const QString &url, const Timing &timing, QObject *parent)
    : QObject(parent), m_url(RtspUrl::parse(url)), m_secret(m_url.password), m_timing(timing)
{
    m_checkTimer.setInterval(kCheckIntervalMs);
    connect(&m_checkTimer, &QTimer::timeout, this, &SourceSession::check);
    m_lingerTimer.setSingleShot(true);
    m_lingerTimer.setInterval(m_timing.lingerMs);
    connect(&m_lingerTimer, &QTimer::timeout, this, [this] {
        if (m_outputs.isEmpty() && m_pipeline) {
            close();
            qInfo().noquote() << QStringLiteral("Source closed: %1").arg(label());
            Q_EMIT closed();
        }
    });
}

SourceSession::~SourceSession()
{
    close();
}

void SourceSession::addName(const QString &name)
{
    if (!m_names.contains(name))
        m_names.append(name);
}

bool SourceSession::attach(SourceOutput *output)
{
    if (m_outputs.contains(output))
        return true;
    if (!m_pipeline) {
        if (!available())
            return false;
        open();
        if (!m_pipeline)
            return false;  // failed at once
    }
    m_outputs.append(output);
    m_lingerTimer.stop();
    if (m_caps)
        output->sourceCaps(m_caps);
    return true;
}

void SourceSession::detach(SourceOutput *output)
{
    if (!m_outputs.removeOne(output))
        return;
    if (m_outputs.isEmpty() && m_pipeline)
        m_lingerTimer.start();
}

void SourceSession::open()
{
    ++m_generation;
    m_playing = false;
    m_openedAt = now();
    m_lastPacketAt = m_openedAt;

    m_pipeline = gst_pipeline_new(nullptr);
    GstElement *src = gst_element_factory_make("rtspsrc", nullptr);
    GstElement *sink = gst_element_factory_make("appsink", nullptr);
    if (!src || !sink) {
        if (src)
            gst_object_unref(src);
        if (sink)
            gst_object_unref(sink);
        fail(QStringLiteral("the RTSP client elements are not installed"));
        return;
    }
    // The credentials go in their own properties: the location the library
    // may quote in its messages carries none. No jitter buffer latency: over
    // TCP the packets come in order, and a relay adds no delay of its own.
    g_object_set(src, "location", m_url.withoutCredentials().toUtf8().constData(), "latency", guint(0),
                 "tcp-timeout", guint64(m_timing.answerMs) * 1000, "timeout", guint64(m_timing.answerMs) * 1000,
                 "teardown-timeout", guint64(100) * 1000 * 1000, nullptr);
    if (m_url.hasCredentials)
        g_object_set(src, "user-id", m_url.user.toUtf8().constData(), "user-pw", m_url.password.toUtf8().constData(),
                     nullptr);
    gst_util_set_object_arg(G_OBJECT(src), "protocols", "tcp");
    g_signal_connect(src, "select-stream", G_CALLBACK(onSelectStream), nullptr);
    g_signal_connect(src, "pad-added", G_CALLBACK(onPadAdded), sink);

    g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", kMaxQueuedPackets, "drop", TRUE, nullptr);
    GstAppSinkCallbacks callbacks = {};
    callbacks.new_sample = &SourceSession::onNewSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);

    gst_bin_add_many(GST_BIN(m_pipeline), src, sink, nullptr);
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(m_pipeline));
    m_busWatch = gst_bus_add_watch(bus, &SourceSession::onBusMessage, this);
    gst_object_unref(bus);

    m_checkTimer.start();
    if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        fail(QStringLiteral("cannot start"));
}

void SourceSession::close()
{
    m_checkTimer.stop();
    m_lingerTimer.stop();
    m_playing = false;
    ++m_generation;
    if (m_busWatch) {
        g_source_remove(m_busWatch);
        m_busWatch = 0;
    }
    if (m_pipeline) {
        // Joins the camera's threads: no packet callback runs after this.
        gst_element_set_state(m_pipeline, GST_STATE_NULL);
        gst_object_unref(m_pipeline);
        m_pipeline = nullptr;
    }
    if (m_caps) {
        gst_caps_unref(m_caps);
        m_caps = nullptr;
    }
}

void SourceSession::fail(const QString &reason)
{
    QString why = reason;
    if (!m_secret.isEmpty())
        why.replace(m_secret, QStringLiteral("****"));
    m_backoff.failed(now());
    m_gate->closeUntil(m_backoff.nextAttemptMs());
    qInfo().noquote() << QStringLiteral("Source failed: %1 (%2); next attempt in %3 s")
                             .arg(label(), why, QString::number(m_backoff.lastDelayMs() / 1000));
    const QList<SourceOutput *> outputs = m_outputs;
    m_outputs.clear();
    close();
    for (SourceOutput *output : outputs)
        output->sourceFailed();
    Q_EMIT failed(why);
}

void SourceSession::check()
{
    if (!m_pipeline)
        return;
    if (!m_playing && now() - m_openedAt > m_timing.answerMs)
        fail(QStringLiteral("no answer within %1 s").arg(m_timing.answerMs / 1000.0));
    else if (m_playing && now() - m_lastPacketAt > m_timing.silenceMs)
        fail(QStringLiteral("silent for %1 s").arg(m_timing.silenceMs / 1000.0));
}

GstFlowReturn SourceSession::onNewSample(GstAppSink *sink, gpointer self)
{
    // The camera's streaming thread: hand the packet to the main loop.
    auto *session = static_cast<SourceSession *>(self);
    GstSample *raw = gst_app_sink_pull_sample(sink);
    if (!raw)
        return GST_FLOW_OK;
    std::shared_ptr<GstSample> sample(raw, &gst_sample_unref);
    const quint64 generation = session->m_generation.load();
    QMetaObject::invokeMethod(
        session, [session, generation, sample] { session->deliver(generation, sample); }, Qt::QueuedConnection);
    return GST_FLOW_OK;
}

void SourceSession::deliver(quint64 generation, const std::shared_ptr<GstSample> &sample)
{
    if (generation != m_generation.load() || !m_pipeline)
        return;  // from a session closed since
    GstCaps *caps = gst_sample_get_caps(sample.get());
    if (caps && (!m_caps || !gst_caps_is_equal(caps, m_caps))) {
        GstCaps *forClients = RtpCaps::forClients(caps);
        if (m_caps)
            gst_caps_unref(m_caps);
        m_caps = forClients;
        for (SourceOutput *output : qAsConst(m_outputs))
            output->sourceCaps(m_caps);
    }
    m_lastPacketAt = now();
    if (!m_playing) {
        m_playing = true;
        m_backoff.succeeded();
        m_gate->closeUntil(0);
        qInfo().noquote() << QStringLiteral("Source opened: %1").arg(label());
        Q_EMIT opened();
    }
    GstBuffer *packet = gst_sample_get_buffer(sample.get());
    if (!packet)
        return;
    const QList<SourceOutput *> outputs = m_outputs;
    for (SourceOutput *output : outputs)
        output->sourcePacket(packet);
}

gboolean SourceSession::onBusMessage(GstBus *, GstMessage *message, gpointer self)
{
    return static_cast<SourceSession *>(self)->handleBusMessage(message) ? TRUE : FALSE;
}

bool SourceSession::handleBusMessage(GstMessage *message)
{
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
        GError *error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        const QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("error");
        g_clear_error(&error);
        m_busWatch = 0;  // fail() closes the pipeline; this watch ends with it
        fail(text.left(200));
        return false;
    }
    case GST_MESSAGE_EOS:
        m_busWatch = 0;
        fail(QStringLiteral("the camera ended the stream"));
        return false;
    default:
        return true;
    }
}
