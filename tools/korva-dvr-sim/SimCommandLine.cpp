/*
 * Turns the simulator's command-line arguments into a SimConfig. The constructor registers the
 * help text and every option with a QCommandLineParser. parse() runs that parser over the
 * arguments and checks each value against its stated range. It builds the config from SimConfig's
 * defaults and hands it over only when every check passes. Help and errors come back as a Result
 * plus error text rather than being printed here, so the caller decides what to show and how to
 * exit.
 */
#include "SimCommandLine.h"

#include "AlarmBoard.h"
#include "SimNumber.h"

namespace {

// Shown by --help through setApplicationDescription(). It describes behaviour implemented by the
// simulator's request handling, so it must change along with the paths, control paths and fault
// modes it lists.
const char *const kDescription =
    "Imitates one DVR / IP camera on 127.0.0.1 for demos, tests and benchmarks of\n"
    "the KORVA service. Prints \"korva-dvr-sim listening on 127.0.0.1:<port>\" on\n"
    "standard output once it listens.\n"
    "\n"
    "Paths (GET only; HTTP/1.1 keep-alive; request heads up to 16 KiB; at most 256\n"
    "connections; a connection that sends no complete request for 30 s is closed):\n"
    "  /snapshotN.jpg              JPEG of channel N+1 (N from 0)\n"
    "  /axis-cgi/jpg/image.cgi?camera=N[&streamprofile=Quality|Balanced|Bandwidth|Mobile]\n"
    "                              JPEG of channel N (N from 1); no camera or a bad\n"
    "                              value: 400; a channel that does not exist: 404\n"
    "  /alarm.htm[?gpoN=0|1&...]   the alarm IO page; gpoN items set output N\n"
    "                              (gpi items, unknown names, other values ignored)\n"
    "  anything else               404\n"
    "With --user/--password these need Basic credentials (else 401, realm\n"
    "\"korva-dvr-sim\"). Live pictures show the channel, a per-channel frame counter\n"
    "that advances with every picture served, the time and a moving bar.\n"
    "\n"
    "Control paths (never counted, faulted or authenticated; JSON answers):\n"
    "  /__sim/mode[?delay=MS&fail=0|1&hang=0|1&truncate=0|1]\n"
    "                    changes the given fault modes for all later requests\n"
    "                    (all or nothing: a bad item gives 400) and shows them.\n"
    "                    Switching hang off answers the requests held so far.\n"
    "  /__sim/stats      {\"total\":n, \"<path?query as received>\":n, ...}\n"
    "  /__sim/reset      zeroes the counts\n"
    "  /__sim/io         {\"inputs\":\"1010\",\"gpi\":\"1111\",\"outputs\":\"0000\"}\n"
    "  /__sim/input?n=N&v=0|1    sets input N (the blink elements)\n"
    "  /__sim/output?n=N&v=0|1   sets output N\n"
    "\n"
    "Fault modes: delay answers MS after the request arrived; fail answers 500;\n"
    "hang reads the request and never answers, keeping the connection open;\n"
    "truncate announces the whole body, sends half of it and closes.\n"
    "\n"
    "RTSP (with --rtsp-port): H.264 of the live pictures (caption, clock, moving bar) at\n"
    "the paths of every camera type the service knows, queries included:\n"
    "  /axis-media/media.amp?[streamprofile=Quality|Balanced|Bandwidth|Mobile&]camera=N\n"
    "  /<N-1><profile 0-3>   /chID=N&streamType=main|sub&linkType=tcp\n"
    "  /cam/realmonitor?channel=N&subtype=0|1   /stream1 /stream2 (channel 1)\n"
    "  /N/h264major /N/h264minor\n"
    "Each path is one shared stream, whatever the number of clients. With --user and\n"
    "--password clients need Basic or Digest credentials. /__sim/stats has \"rtsp\":\n"
    "{\"total\":n,\"active\":n,\"<path>\":n}, the RTSP sessions played per path and\n"
    "those playing now. /__sim/mode also takes rtsp_refuse=0|1 (answer 503) and\n"
    "rtsp_stall=S (the video stops S seconds later; -1 resumes it).\n"
    "With --rtsp-loop S, each channel's video is S seconds of pictures (no profile\n"
    "written on them) encoded once at start and then served again and again from\n"
    "memory with running timestamps: serving costs no drawing or encoding, for\n"
    "benchmarks of the serving alone. The clock and counter in the picture repeat.";

// An absent option leaves *value as it was, so callers preload each variable with its default. A
// present value must lie in the inclusive range: --quality 101 yields --quality: expected a whole
// number from 0 to 100, got "101".
bool number(const QCommandLineParser &p, const QString &name, qint64 min, qint64 max, qint64 *value,
            QString *error)
{
    if (!p.isSet(name))
        return true;
    if (SimNumber::parse(p.value(name), min, max, value))
        return true;
    *error = QStringLiteral("--%1: expected a whole number from %2 to %3, got \"%4\"")
                 .arg(name)
                 .arg(min)
                 .arg(max)
                 .arg(p.value(name));
    return false;
}

// Length and characters are checked together under one message. With four inputs, 10101 fails on
// length and 10a1 on a character. An absent option leaves *value as it was, so SimConfig's default
// pattern stays.
bool pattern(const QCommandLineParser &p, const QString &name, int pins, QString *value, QString *error)
{
    if (!p.isSet(name))
        return true;
    const QString text = p.value(name);
    bool ok = text.size() <= pins;
    for (const QChar c : text)
        ok = ok && (c == QLatin1Char('0') || c == QLatin1Char('1'));
    if (!ok) {
        *error = QStringLiteral("--%1: expected up to %2 digits 0 or 1, got \"%3\"").arg(name).arg(pins).arg(text);
        return false;
    }
    *value = text;
    return true;
}

} // namespace

// Options with a third string take a value named by it. The others (static, fail, hang, truncate,
// verbose) are flags read with isSet().
SimCommandLine::SimCommandLine()
{
    m_parser.setApplicationDescription(QString::fromLatin1(kDescription));
    m_parser.addHelpOption();
    m_parser.addOptions({
        {QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1 (default 8000; 0 picks a free one)."),
         QStringLiteral("port")},
        {QStringLiteral("channels"), QStringLiteral("Number of camera channels, 1 to 1024 (default 16)."),
         QStringLiteral("n")},
        {QStringLiteral("size"), QStringLiteral("Picture size, each side 16 to 4096 (default 640x360)."),
         QStringLiteral("WxH")},
        {QStringLiteral("quality"), QStringLiteral("JPEG quality 0 to 100 (default 80)."), QStringLiteral("q")},
        {QStringLiteral("static"),
         QStringLiteral("Serve one picture per channel, encoded once (the counter stays still): the "
                        "simulator costs next to nothing in benchmarks.")},
        {QStringLiteral("name"), QStringLiteral("Name written on the pictures and the alarm page."),
         QStringLiteral("text")},
        {QStringLiteral("user"), QStringLiteral("Require Basic authentication with this user."),
         QStringLiteral("user")},
        {QStringLiteral("password"), QStringLiteral("Require Basic authentication with this password."),
         QStringLiteral("password")},
        {QStringLiteral("delay"), QStringLiteral("Answer every request after MS milliseconds (0 to 600000)."),
         QStringLiteral("ms")},
        {QStringLiteral("fail"), QStringLiteral("Answer every request with 500.")},
        {QStringLiteral("hang"), QStringLiteral("Read every request and never answer it.")},
        {QStringLiteral("truncate"), QStringLiteral("Send half of every body, then close.")},
        {QStringLiteral("inputs"), QStringLiteral("Alarm inputs, 0 to 64 (default 4)."), QStringLiteral("n")},
        {QStringLiteral("outputs"), QStringLiteral("Alarm outputs, 0 to 64 (default 4)."), QStringLiteral("n")},
        {QStringLiteral("input-states"),
         QStringLiteral("Initial inputs from input 1, e.g. 1010 (missing ones are 0)."),
         QStringLiteral("bits")},
        {QStringLiteral("gpi-states"),
         QStringLiteral("Initial gpi select values (alarm enabled) from input 1 (missing ones are 1)."),
         QStringLiteral("bits")},
        {QStringLiteral("blink-ms"),
         QStringLiteral("Toggle input 1 every MS milliseconds, 10 to 3600000 (default: never)."),
         QStringLiteral("ms")},
        {QStringLiteral("rtsp-port"),
         QStringLiteral("Also serve H.264 video over RTSP on this port of 127.0.0.1 (0 picks a free one)."),
         QStringLiteral("port")},
        {QStringLiteral("fps"), QStringLiteral("Frames per second of the RTSP video, 1 to 60 (default 15)."),
         QStringLiteral("n")},
        {QStringLiteral("bitrate"), QStringLiteral("H.264 bit rate of the RTSP video in kbit/s, 50 to 20000 (default 1000)."),
         QStringLiteral("kbps")},
        {QStringLiteral("rtsp-loop"),
         QStringLiteral("Serve a loop of S seconds (1 to 60) of the RTSP video, encoded at start (see below)."),
         QStringLiteral("s")},
        {QStringLiteral("verbose"), QStringLiteral("Log one line per request to standard error.")},
    });
}

SimCommandLine::Result SimCommandLine::parse(const QStringList &args, SimConfig *config, QString *error)
{
    // Uses parse() rather than process(), so unknown options or missing values come back as error
    // text instead of ending the program.
    if (!m_parser.parse(args)) {
        *error = m_parser.errorText();
        return Result::Error;
    }
    // Checked before any value is validated, so --help --port abc still gives Help; an unknown
    // option has already failed above.
    if (m_parser.isSet(QStringLiteral("help")))
        return Result::Help;
    // The simulator takes no positional arguments; only the first stray one is named in the
    // message.
    if (!m_parser.positionalArguments().isEmpty()) {
        *error = QStringLiteral("unexpected argument \"%1\"").arg(m_parser.positionalArguments().first());
        return Result::Error;
    }

    SimConfig c;
    // Each variable starts at SimConfig's default so an absent option keeps it. blink starts at 0,
    // which DvrSimulator treats as never blinking.
    qint64 port = c.port, channels = c.channels, quality = c.quality, delay = c.delayMs;
    qint64 inputs = c.inputs, outputs = c.outputs, blink = 0;
    qint64 rtspPort = c.rtspPort, fps = c.fps, bitrate = c.bitrateKbps, loop = c.rtspLoopS;
    // The || chain stops at the first invalid option, so only that option's message reaches
    // *error. inputs is parsed here because the pattern checks below use it as their pin limit.
    if (!number(m_parser, QStringLiteral("port"), 0, 65535, &port, error)
        || !number(m_parser, QStringLiteral("rtsp-port"), 0, 65535, &rtspPort, error)
        || !number(m_parser, QStringLiteral("fps"), 1, 60, &fps, error)
        || !number(m_parser, QStringLiteral("bitrate"), 50, 20000, &bitrate, error)
        || !number(m_parser, QStringLiteral("rtsp-loop"), 1, 60, &loop, error)
        || !number(m_parser, QStringLiteral("channels"), 1, 1024, &channels, error)
        || !number(m_parser, QStringLiteral("quality"), 0, 100, &quality, error)
        || !number(m_parser, QStringLiteral("delay"), 0, 600000, &delay, error)
        || !number(m_parser, QStringLiteral("inputs"), 0, AlarmBoard::kMaxPins, &inputs, error)
        || !number(m_parser, QStringLiteral("outputs"), 0, AlarmBoard::kMaxPins, &outputs, error)
        || !number(m_parser, QStringLiteral("blink-ms"), 10, 3600000, &blink, error))
        return Result::Error;
    if (m_parser.isSet(QStringLiteral("size"))) {
        // Splits on a lower-case x only: 640x360 gives two sides, while 640X360 or 640x360x2 is
        // refused.
        const QStringList wh = m_parser.value(QStringLiteral("size")).split(QLatin1Char('x'));
        qint64 w = 0, h = 0;
        if (wh.size() != 2 || !SimNumber::parse(wh.at(0), 16, 4096, &w) || !SimNumber::parse(wh.at(1), 16, 4096, &h)) {
            *error = QStringLiteral("--size: expected WxH with each side from 16 to 4096, got \"%1\"")
                         .arg(m_parser.value(QStringLiteral("size")));
            return Result::Error;
        }
        c.size = QSize(int(w), int(h));
    }
    // Both patterns are limited to the number of inputs, since there is one gpi select per input.
    // With --inputs 0 only an empty pattern passes.
    if (!pattern(m_parser, QStringLiteral("input-states"), int(inputs), &c.inputStates, error)
        || !pattern(m_parser, QStringLiteral("gpi-states"), int(inputs), &c.gpiStates, error))
        return Result::Error;

    // Every number was range-checked above, so these casts keep their value; a port of at most
    // 65535 fits quint16.
    c.port = quint16(port);
    c.channels = int(channels);
    c.quality = int(quality);
    c.delayMs = int(delay);
    c.inputs = int(inputs);
    c.outputs = int(outputs);
    c.blinkMs = int(blink);
    c.rtspPort = int(rtspPort);
    c.fps = int(fps);
    c.bitrateKbps = int(bitrate);
    c.rtspLoopS = int(loop);
    c.staticImages = m_parser.isSet(QStringLiteral("static"));
    // name keeps SimConfig's default unless given. user and password become empty when absent;
    // DvrSimulator skips authentication only when both are empty.
    if (m_parser.isSet(QStringLiteral("name")))
        c.name = m_parser.value(QStringLiteral("name"));
    c.user = m_parser.value(QStringLiteral("user"));
    c.password = m_parser.value(QStringLiteral("password"));
    c.fail = m_parser.isSet(QStringLiteral("fail"));
    c.hang = m_parser.isSet(QStringLiteral("hang"));
    c.truncate = m_parser.isSet(QStringLiteral("truncate"));
    c.verbose = m_parser.isSet(QStringLiteral("verbose"));
    *config = c;
    // *config is written only on this path, so after any error the caller's config stays as it
    // was.
    return Result::Ok;
}
