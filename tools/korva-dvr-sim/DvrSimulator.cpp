/*
 * Turns one parsed request into a simulated DVR's answer, with no socket involved. A connection
 * first calls plan(), which counts the request and copies the current fault modes into a Plan.
 * Later it calls respond(), which builds the answer from the state at that moment. respond() hands
 * /__sim/ paths to control(), which changes fault modes, pins or counts; other paths go through
 * the fail mode and Basic authentication before reaching the snapshot or alarm handlers. Both
 * paths share the fault modes, alarm board and counts, so a control request changes how later
 * camera requests are answered.
 */
#include "DvrSimulator.h"

#include "SimNumber.h"
#include "SimRequestParser.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QByteArray kJson = QByteArrayLiteral("application/json");
// Upper limit of the delay mode, 600000 ms or ten minutes; the command line checks --delay against
// the same number.
constexpr int kMaxDelayMs = 600000;

// Every successful control answer is JSON with a trailing newline.
SimResponse json(const QByteArray &body)
{
    return SimResponse::text(200, body + '\n', kJson);
}

SimResponse badRequest(const QByteArray &why)
{
    return SimResponse::text(400, why + '\n');
}

// Accepts exactly "0" or "1". Anything else, including "true" or an empty value, returns false and
// leaves *flag unchanged.
bool parseFlag(const QByteArray &value, bool *flag)
{
    if (value != "0" && value != "1")
        return false;
    *flag = value == "1";
    return true;
}

} // namespace

// The pattern results are not checked here; SimCommandLine::parse() only passes patterns of
// '0'/'1' no longer than the input count.
DvrSimulator::DvrSimulator(const SimConfig &config, QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_board(config.inputs, config.outputs)
    , m_renderer(config.size, config.quality, config.name)
{
    m_faults.delayMs = config.delayMs;
    m_faults.fail = config.fail;
    m_faults.hang = config.hang;
    m_faults.truncate = config.truncate;
    m_board.setInputPattern(config.inputStates);
    m_board.setGpiPattern(config.gpiStates);
    // Runs only with a positive interval and at least one input, and flips only input 1. With
    // blinkMs 500, input 1 changes every half second.
    if (config.blinkMs > 0 && m_board.inputCount() > 0) {
        m_blinkTimer.setInterval(config.blinkMs);
        connect(&m_blinkTimer, &QTimer::timeout, this, [this] { m_board.toggleInput(1); });
        m_blinkTimer.start();
    }
}

void DvrSimulator::setFaults(const SimFaults &faults)
{
    // Must be computed before the assignment, which overwrites the old hang value. hangReleased
    // fires only when hang goes from on to off. faultsChanged follows every call, even one that
    // changes nothing.
    const bool released = m_faults.hang && !faults.hang;
    m_faults = faults;
    if (released)
        emit hangReleased();
    emit faultsChanged();
}

// Control paths get a default Plan (no hang, no delay, no truncation) and are not counted. Every
// other request is counted under its target before the faults are copied.
DvrSimulator::Plan DvrSimulator::plan(const SimRequest &request)
{
    Plan p;
    if (isControlPath(request.path))
        return p;
    m_stats.count(request.target);
    p.hang = m_faults.hang;
    p.delayMs = m_faults.delayMs;
    p.truncate = m_faults.truncate;
    return p;
}

// The order sets precedence. Control paths skip both fail and authentication, and fail answers 500
// even without credentials. Any path starting with /snapshot goes to snapshotFormA, which answers
// 404 itself when the rest is not a channel.
SimResponse DvrSimulator::respond(const SimRequest &request)
{
    if (isControlPath(request.path))
        return control(request);
    if (m_faults.fail)
        return SimResponse::text(500, "simulated failure\n");
    if (!authorised(request)) {
        SimResponse r = SimResponse::text(401, "authorization required\n");
        r.headers.append(qMakePair(QByteArrayLiteral("WWW-Authenticate"),
                                   QByteArrayLiteral("Basic realm=\"korva-dvr-sim\"")));
        return r;
    }
    if (request.path.startsWith("/snapshot"))
        return snapshotFormA(request.path);
    if (request.path == "/axis-cgi/jpg/image.cgi")
        return snapshotFormB(request.query);
    if (request.path == "/alarm.htm")
        return alarmPage(request.query);
    return SimResponse::text(404, "not found\n");
}

// With neither user nor password set, every request passes. Otherwise the first word of the
// Authorization header must equal basic, ignoring case. The rest, trimmed, must decode as strict
// base64 to exactly user:password in UTF-8; with user a and an empty password that is "a:". A
// missing header, no space or bad base64 gives false.
bool DvrSimulator::authorised(const SimRequest &request) const
{
    if (m_config.user.isEmpty() && m_config.password.isEmpty())
        return true;
    const QByteArray header = request.header("authorization");
    const int space = header.indexOf(' ');
    if (space < 0 || header.left(space).toLower() != "basic")
        return false;
    const auto decoded = QByteArray::fromBase64Encoding(header.mid(space + 1).trimmed(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return false;
    return *decoded == (m_config.user + QLatin1Char(':') + m_config.password).toUtf8();
}

SimResponse DvrSimulator::snapshot(int channel, const QByteArray &profile)
{
    SimResponse r;
    r.headers.append(qMakePair(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("image/jpeg")));
    // Static mode serves a frame made once per channel; otherwise the renderer draws a new picture
    // for this channel and profile.
    r.body = m_config.staticImages ? m_renderer.staticFrame(channel) : m_renderer.render(channel, profile);
    return r;
}

// /snapshotN.jpg shows channel N + 1.
SimResponse DvrSimulator::snapshotFormA(const QByteArray &path)
{
    static const QByteArray prefix("/snapshot");
    static const QByteArray suffix(".jpg");
    qint64 n = 0;
    // The text between "/snapshot" and ".jpg" must be a number from 0 to channels-1. With 16
    // channels, /snapshot3.jpg cuts out "3" and serves channel 4. /snapshot16.jpg, /snapshotA.jpg
    // and a path without .jpg all give 404.
    if (!path.endsWith(suffix)
        || !SimNumber::parse(path.mid(prefix.size(), path.size() - prefix.size() - suffix.size()), 0,
                             m_config.channels - 1, &n))
        return SimResponse::text(404, "no such channel\n");
    return snapshot(int(n) + 1, QByteArray());
}

// /axis-cgi/jpg/image.cgi?camera=N[&streamprofile=P] shows channel N.
SimResponse DvrSimulator::snapshotFormB(const QByteArray &query)
{
    QByteArray camera;
    QByteArray profile;
    bool hasCamera = false;
    // Only the first camera item is used; a later streamprofile replaces an earlier one, and other
    // names are ignored.
    for (const auto &item : SimRequestParser::parseQuery(query)) {
        if (item.first == "camera" && !hasCamera) {
            camera = item.second;
            hasCamera = true;
        } else if (item.first == "streamprofile") {
            profile = item.second;
        }
    }
    if (!hasCamera)
        return badRequest("camera missing");
    qint64 n = 0;
    // Two failures stay distinct: text that is not a number from 0 to 1<<20 is a bad request
    // (400), while a number naming no channel, 0 included, is 404.
    if (!SimNumber::parse(camera, 0, 1 << 20, &n))
        return badRequest("camera is not a number");
    if (n < 1 || n > m_config.channels)
        return SimResponse::text(404, "no such camera\n");
    // An absent or empty profile is passed on empty; any other value must be one of the four
    // names, matched case-sensitively.
    if (!profile.isEmpty() && profile != "Quality" && profile != "Balanced" && profile != "Bandwidth"
        && profile != "Mobile")
        return badRequest("unknown streamprofile");
    return snapshot(int(n), profile);
}

SimResponse DvrSimulator::alarmPage(const QByteArray &query)
{
    // Outputs named in the query are set before rendering, so the returned page already shows
    // them. The count applyUpdate() returns is not used.
    m_board.applyUpdate(SimRequestParser::parseQuery(query));
    return SimResponse::text(200, m_board.page(m_config.name), "text/html; charset=utf-8");
}

QByteArray DvrSimulator::statsJson() const
{
    // A negative rtspPort gives the plain HTTP counts. Otherwise those counts are parsed back into
    // an object and given an "rtsp" member holding the RTSP counts plus the number of sessions
    // playing now.
    if (m_config.rtspPort < 0)
        return m_stats.toJson();
    QJsonObject obj = QJsonDocument::fromJson(m_stats.toJson()).object();
    QJsonObject rtsp = QJsonDocument::fromJson(m_rtspStats.toJson()).object();
    rtsp.insert(QStringLiteral("active"), m_rtspActive);
    obj.insert(QStringLiteral("rtsp"), rtsp);
    return QJsonDocument(obj).toJson(QJsonDocument::Compact);
}

QByteArray DvrSimulator::modeJson() const
{
    QJsonObject obj;
    obj.insert(QStringLiteral("delay"), m_faults.delayMs);
    obj.insert(QStringLiteral("fail"), m_faults.fail ? 1 : 0);
    obj.insert(QStringLiteral("hang"), m_faults.hang ? 1 : 0);
    obj.insert(QStringLiteral("truncate"), m_faults.truncate ? 1 : 0);
    // The RTSP fault settings appear only when RTSP is configured, matching statsJson().
    if (m_config.rtspPort >= 0) {
        obj.insert(QStringLiteral("rtsp_refuse"), m_faults.rtspRefuse ? 1 : 0);
        obj.insert(QStringLiteral("rtsp_stall"), m_faults.rtspStallS);
    }
    return QJsonDocument(obj).toJson(QJsonDocument::Compact);
}

SimResponse DvrSimulator::control(const SimRequest &request)
{
    const QByteArray &path = request.path;
    if (path == "/__sim/mode")
        return setMode(request);
    if (path == "/__sim/stats")
        return json(statsJson());
    // Zeroes both sets of counts but keeps m_rtspActive, then answers with the zeroed stats.
    if (path == "/__sim/reset") {
        m_stats.reset();
        m_rtspStats.reset();
        return json(statsJson());
    }
    if (path == "/__sim/io")
        return json(m_board.toJson());
    if (path == "/__sim/input")
        return setPin(request, false);
    if (path == "/__sim/output")
        return setPin(request, true);
    return SimResponse::text(404, "unknown control path\n");
}

// Applies every given setting or, if one is invalid, none.
SimResponse DvrSimulator::setMode(const SimRequest &request)
{
    // Works on a copy, so a bad item anywhere leaves the current modes untouched: delay=100&fail=2
    // returns 400 and changes neither. Unknown names leave ok false and are refused too. An empty
    // query still calls setFaults(), so faultsChanged fires.
    SimFaults next = m_faults;
    for (const auto &item : SimRequestParser::parseQuery(request.query)) {
        bool ok = false;
        if (item.first == "delay") {
            qint64 ms = 0;
            ok = SimNumber::parse(item.second, 0, kMaxDelayMs, &ms);
            // Written even when parsing failed; a failed item returns before next is used.
            next.delayMs = int(ms);
        } else if (item.first == "fail") {
            ok = parseFlag(item.second, &next.fail);
        } else if (item.first == "hang") {
            ok = parseFlag(item.second, &next.hang);
        } else if (item.first == "truncate") {
            ok = parseFlag(item.second, &next.truncate);
        } else if (item.first == "rtsp_refuse") {
            ok = parseFlag(item.second, &next.rtspRefuse);
        } else if (item.first == "rtsp_stall") {
            qint64 s = 0;
            // "-1" is matched as text, since the numeric range starts at 0; any other value must
            // be 0 to 3600 seconds.
            ok = item.second == "-1" || SimNumber::parse(item.second, 0, 3600, &s);
            next.rtspStallS = item.second == "-1" ? -1 : int(s);
        }
        if (!ok)
            return badRequest("bad mode setting: " + item.first);
    }
    setFaults(next);
    return json(modeJson());
}

// /__sim/input?n=N&v=0|1 and /__sim/output?n=N&v=0|1
SimResponse DvrSimulator::setPin(const SimRequest &request, bool output)
{
    // -1 marks a parameter not yet seen; a repeated n or v replaces the earlier value.
    qint64 n = -1;
    int v = -1;
    for (const auto &item : SimRequestParser::parseQuery(request.query)) {
        if (item.first == "n") {
            if (!SimNumber::parse(item.second, 1, output ? m_board.outputCount() : m_board.inputCount(), &n))
                return badRequest("n out of range");
        } else if (item.first == "v") {
            bool on = false;
            if (!parseFlag(item.second, &on))
                return badRequest("v must be 0 or 1");
            v = on ? 1 : 0;
        } else {
            // Any other name is a 400, unlike the alarm page, which ignores unknown items.
            return badRequest("unknown parameter: " + item.first);
        }
    }
    if (n < 0 || v < 0)
        return badRequest("n and v are required");
    // n was checked above against the same row, so the setter accepts it; the answer is the whole
    // board as JSON.
    if (output)
        m_board.setOutput(int(n), v == 1);
    else
        m_board.setInput(int(n), v == 1);
    return json(m_board.toJson());
}
