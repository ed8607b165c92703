/*
 * Creates every metric family of the service in one registry, once, at construction; per-object
 * classes such as IoBoardMetrics then add and remove their labelled series in these families
 * instead of registering their own. nowMs is the clock that poll times are stamped with, by
 * default milliseconds since 1970.
 */
#include "MetricFamilies.h"

#include <QDateTime>

namespace {

// Builds a gauge family with that name and help text and registers it; the registry owns the
// family, so the returned reference stays valid as long as the registry.
prometheus::Family<prometheus::Gauge> &gauge(prometheus::Registry &registry, const char *name, const char *help)
{
    return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
}

// The same as gauge(), for a counter family, whose values only rise.
prometheus::Family<prometheus::Counter> &counter(prometheus::Registry &registry, const char *name, const char *help)
{
    return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
}

} // namespace

// The families carry no labels of their own: dvr and board, result, input or output, server and
// port come with each series as it is added. The process_ families use the standard Prometheus
// names for process metrics.
MetricFamilies::MetricFamilies(prometheus::Registry &r)
    : registry(r)
    , nowMs([] { return QDateTime::currentMSecsSinceEpoch(); })
    , buildInfo(gauge(r, "korva_build_info", "Version of the running service; always 1."))
    , residentMemory(gauge(r, "process_resident_memory_bytes", "Resident memory size in bytes."))
    , openFds(gauge(r, "process_open_fds", "Number of open file descriptors."))
    , maxFds(gauge(r, "process_max_fds", "Maximum number of open file descriptors."))
    , cpuSeconds(counter(r, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds."))
    , startTime(gauge(r, "process_start_time_seconds", "Start time of the process since unix epoch in seconds."))
    , centralPings(counter(r, "korva_central_pings_total", "Pings received from Central."))
    , centralLastPing(gauge(r, "korva_central_last_ping_timestamp_seconds",
                            "When the last ping from Central arrived, seconds since 1970; 0 before the first."))
    , configPushes(counter(r, "korva_config_pushes_total", "Site configurations pushed by Central and stored."))
    , configLastPush(gauge(r, "korva_config_last_push_timestamp_seconds",
                           "When the last configuration was pushed, seconds since 1970; 0 before the first."))
    , videoViewers(gauge(r, "korva_video_viewers", "Browsers watching the channel now."))
    , videoFramesSent(counter(r, "korva_video_frames_sent_total", "Pictures written to the channel's viewers."))
    , videoFramesSkipped(counter(r, "korva_video_frames_skipped_total",
                                 "Pictures replaced by a newer one before a slow viewer could take them."))
    , videoFetches(counter(r, "korva_video_fetches_total", "Snapshot fetches from the DVR, by result."))
    , videoLastFrame(gauge(r, "korva_video_last_frame_timestamp_seconds",
                           "When the last picture came from the DVR, seconds since 1970; 0 before the first."))
    , ioPolls(counter(r, "korva_io_polls_total", "Reads of the board's alarm page, by result."))
    , ioInput(gauge(r, "korva_io_input", "An input of the board as last read (0 or 1)."))
    , ioOutput(gauge(r, "korva_io_output", "An output of the board as last read (0 or 1)."))
    , ioPendingChanges(gauge(r, "korva_io_pending_changes", "Output changes waiting to be sent to the DVR."))
    , streamerUp(gauge(r, "korva_streamer_up", "1 while the streamer's pings are current, else 0."))
    , streamerLaunches(counter(r, "korva_streamer_launches_total", "Launches of the streamer asked of the watchdog."))
    , httpConnections(gauge(r, "korva_http_connections", "Open connections of the HTTP server."))
    , httpRequests(counter(r, "korva_http_requests_total", "Requests received, bad ones included."))
    , httpBadRequests(counter(r, "korva_http_bad_requests_total", "Malformed requests answered with an error."))
    , httpListening(gauge(r, "korva_http_listening", "1 while the server listens on its port, 0 while it cannot."))
{
}
