// korva-central: plays Central for a site service, for bring-up, demos and
// tests. See --help.

#include "CentralConsole.h"
#include "SiteFile.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QRandomGenerator>
#include <QTextStream>
#include <QTimer>

#include <cmath>

namespace {

// Exit codes: 2 for anything wrong in the arguments or the files they name.
constexpr int ExitBadInput = 2;
// Exit code for when the console cannot bind its sockets.
constexpr int ExitCannotBind = 1;

int fail(const QString &message)
{
    // Returns ExitBadInput, so each argument check in main can end with return fail(...).
    QTextStream(stderr) << "korva-central: " << message << Qt::endl;
    return ExitBadInput;
}

bool parsePort(const QString &text, quint16 *port)
{
    bool ok = false;
    const uint value = text.toUInt(&ok);
    // Refuses 0, anything above 65535, and text that is not a plain unsigned number.
    if (!ok || value == 0 || value > 65535)
        return false;
    *port = quint16(value);
    return true;
}

bool parseSeconds(const QString &text, int *ms)
{
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    // Allows up to a day (86400 s), so the result of up to 86,400,000 ms fits in an int; NaN,
    // infinities and values of zero or less fail.
    if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400)
        return false;
    *ms = std::max(1, int(std::lround(seconds * 1000)));
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korva-central"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Plays Central for a KORVA site service: binds the publisher and the collector the\n"
        "service connects to (its serverSendPort and serverRecvPort), pings every few\n"
        "seconds, prints every hello and pong, and once a service has registered pushes it\n"
        "the site configuration and the IO pages given here.\n"
        "\n"
        "The site file is JSON with the lists \"dvrs\", \"streams\", \"ios\" and \"doors\", each\n"
        "record written with the wire message's field names (\"id\", \"name\", \"dvr_id\",\n"
        "\"in_port\", \"events_enabled\", \"nonc\"...); \"channels\" is a list of numbers.\n"
        "See examples/site.json. Streams and IO boards name a DVR of the file by \"dvr_id\",\n"
        "ports lie in 1-65535, and no stream's \"out_port\" is the service's events port.\n"
        "A bad file is reported with file, line and field, exit code 2."));
    parser.addHelpOption();
    const QCommandLineOption addressOpt(QStringLiteral("address"),
        QStringLiteral("Address to bind both sockets on (default 127.0.0.1)."), QStringLiteral("address"),
        QStringLiteral("127.0.0.1"));
    const QCommandLineOption pubOpt(QStringLiteral("pub-port"),
        QStringLiteral("Port of the publisher: the service's serverSendPort (default 5001)."),
        QStringLiteral("port"), QStringLiteral("5001"));
    const QCommandLineOption pullOpt(QStringLiteral("pull-port"),
        QStringLiteral("Port of the collector: the service's serverRecvPort (default 5002)."),
        QStringLiteral("port"), QStringLiteral("5002"));
    const QCommandLineOption intervalOpt(QStringLiteral("ping-interval"),
        QStringLiteral("Seconds between pings (default 5; fractions allowed)."), QStringLiteral("seconds"),
        QStringLiteral("5"));
    const QCommandLineOption probeOpt(QStringLiteral("probe"),
        QStringLiteral("Probe number carried by every ping (default: random, not 0). A service that sees "
                       "a new number registers again."),
        QStringLiteral("number"));
    const QCommandLineOption siteOpt(QStringLiteral("site"),
        QStringLiteral("Site configuration (JSON) to push to the service once it has registered."),
        QStringLiteral("file"));
    const QCommandLineOption clientOpt(QStringLiteral("client"),
        QStringLiteral("Client id (the service's \"id\" setting) to push to (default: every service that "
                       "registers)."),
        QStringLiteral("id"));
    const QCommandLineOption repushOpt(QStringLiteral("repush"),
        QStringLiteral("Push the site and pages again every so many seconds after the first push."),
        QStringLiteral("seconds"));
    const QCommandLineOption ioOpt(QStringLiteral("generate-io"),
        QStringLiteral("After the push, send GENERATE_IO for IO <id> with the HTML page read from <file>. "
                       "Repeatable."),
        QStringLiteral("id>=<file"));
    const QCommandLineOption eventPortOpt(QStringLiteral("event-port"),
        QStringLiteral("The service's events port (its eventPort, default 8087): the site file's streams must "
                       "not use it as their out_port."),
        QStringLiteral("port"), QStringLiteral("8087"));
    const QCommandLineOption onceOpt(QStringLiteral("once"),
        QStringLiteral("Exit once the site and pages have been pushed to a registered service."));
    const QCommandLineOption keyOpt(QStringLiteral("key"),
        QStringLiteral("Run encrypted (CURVE) with the key pair in <file>, made there (mode 0600) when "
                       "missing. Prints the public key at start as a serverPublicKey= line for the site's "
                       "settings.ini."),
        QStringLiteral("file"));
    const QCommandLineOption allowOpt(QStringLiteral("allow"),
        QStringLiteral("With --key: accept only the service public keys listed in <file> (one a line, as "
                       "korva-service --public-key prints them; # starts a comment). Without it any "
                       "service key is accepted (still encrypted)."),
        QStringLiteral("file"));
    parser.addOptions({addressOpt, pubOpt, pullOpt, intervalOpt, probeOpt, siteOpt, clientOpt, repushOpt, ioOpt,
                       eventPortOpt, onceOpt, keyOpt, allowOpt});
    // Unknown options and options missing their value end here, with exit code 2.
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(parser.errorText());
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().first()));

    ConsoleOptions options;
    options.address = parser.value(addressOpt);
    if (!parsePort(parser.value(pubOpt), &options.pubPort))
        return fail(QStringLiteral("--pub-port: not a port: %1").arg(parser.value(pubOpt)));
    if (!parsePort(parser.value(pullOpt), &options.pullPort))
        return fail(QStringLiteral("--pull-port: not a port: %1").arg(parser.value(pullOpt)));
    if (!parseSeconds(parser.value(intervalOpt), &options.pingIntervalMs))
        return fail(QStringLiteral("--ping-interval: not a number of seconds: %1").arg(parser.value(intervalOpt)));
    if (parser.isSet(probeOpt)) {
        bool ok = false;
        // An explicit probe may be any 32-bit value, including 0 and negative numbers.
        options.probe = parser.value(probeOpt).toInt(&ok);
        if (!ok)
            return fail(QStringLiteral("--probe: not a 32-bit number: %1").arg(parser.value(probeOpt)));
    } else {
        // A random probe lies between 1 and one less than the qint32 maximum, so it is never 0.
        options.probe = qint32(QRandomGenerator::global()->bounded(1, std::numeric_limits<qint32>::max()));
    }
    // Empty when --client is not given.
    options.clientId = parser.value(clientOpt);
    // repushIntervalMs is set only when the option is given.
    if (parser.isSet(repushOpt) && !parseSeconds(parser.value(repushOpt), &options.repushIntervalMs))
        return fail(QStringLiteral("--repush: not a number of seconds: %1").arg(parser.value(repushOpt)));
    quint16 eventPort = 0;
    // The events port is read before the site file, because SiteFile checks every stream's
    // out_port against it.
    if (!parsePort(parser.value(eventPortOpt), &eventPort))
        return fail(QStringLiteral("--event-port: not a port: %1").arg(parser.value(eventPortOpt)));
    if (parser.isSet(siteOpt)) {
        SiteFile site;
        site.setEventPort(eventPort);
        // load builds its own "file:line: field: problem" message, which is printed as it is.
        if (!site.load(parser.value(siteOpt)))
            return fail(site.error());
        options.hasSite = true;
        options.site = site.data();
    }
    for (const QString &value : parser.values(ioOpt)) {
        // "7=page.html" splits at the first '=' into IO id 7 and the file page.html; a value with
        // no '=' is refused, even if it is a number.
        const int eq = value.indexOf(QLatin1Char('='));
        bool ok = false;
        const int ioId = value.left(eq).toInt(&ok);
        if (eq < 0 || !ok)
            return fail(QStringLiteral("--generate-io: expected <id>=<file>, got %1").arg(value));
        QFile file(value.mid(eq + 1));
        if (!file.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("%1: can't read the file: %2").arg(file.fileName(), file.errorString()));
        // Pages are kept in command-line order, and their text is read as UTF-8.
        options.ioPages.append({ioId, QString::fromUtf8(file.readAll())});
    }
    options.once = parser.isSet(onceOpt);
    // --once ends after a push, so it needs something to push.
    if (options.once && !options.hasSite && options.ioPages.isEmpty())
        return fail(QStringLiteral("--once needs --site or --generate-io"));

    // The allow list only applies to encrypted (CURVE) sockets, so it is refused without --key.
    if (parser.isSet(allowOpt) && !parser.isSet(keyOpt))
        return fail(QStringLiteral("--allow needs --key"));
    if (parser.isSet(keyOpt)) {
        QString error;
        // The key pair is read, or created when its file is missing, before the allow list is
        // read.
        if (!CurveKeyFile::loadOrCreate(parser.value(keyOpt), &options.key, &error))
            return fail(QStringLiteral("--key: %1").arg(error));
    }
    if (parser.isSet(allowOpt)) {
        QFile file(parser.value(allowOpt));
        if (!file.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("%1: can't read the file: %2").arg(file.fileName(), file.errorString()));
        QString error;
        // At most 1 MiB of the allow list file is read.
        if (!ZapHandler::parseAllowList(file.read(1024 * 1024), &options.allowedKeys, &error))
            return fail(QStringLiteral("%1: %2").arg(file.fileName(), error));
        options.hasAllowList = true;
    }

    QTextStream out(stdout);
    // The public key line is printed before the console starts, so it can be copied into the
    // site's settings.
    if (!options.key.publicKey.isEmpty())
        out << "serverPublicKey=" << options.key.publicKey << Qt::endl;
    CentralConsole console(options, out);
    // Leave the event loop a moment so the last packets leave the publisher.
    QObject::connect(&console, &CentralConsole::finished, &app, [] {
        QTimer::singleShot(200, QCoreApplication::instance(), &QCoreApplication::quit);
    });
    QString error;
    // A bind failure exits with 1, which keeps it apart from the 2 used for bad input.
    if (!console.start(&error)) {
        QTextStream(stderr) << "korva-central: can't bind " << error << Qt::endl;
        return ExitCannotBind;
    }
    // The process exit code is whatever the event loop returns.
    return app.exec();
}
