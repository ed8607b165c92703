/*
 * Drives LinkWatch, which turns libzmq monitor events for a SUB and a PUSH socket, probe results
 * and clock ticks into log lines and orders to close, reopen or probe a socket, and checks each
 * choice it makes. script replays a data row on one watch, stamping events with the time of the
 * last tick, and compares describe's text for every returned Actions with the expected outcome.
 * retriesAreSpacedOneSecondDoublingToTen measures reopen delays through nextDeadline. reasons
 * calls reasonFor for single events, with no earlier state.
 */
#include "LinkWatch.h"

#include <QtTest>

#include <zmq.h>

#include <cerrno>

// A script of monitor events and clock ticks, and what the watch makes of
// them: the log lines, and when each socket is closed and opened again.
//   "s hs"  SUB handshake succeeded      "p hs"  the same for PUSH
//   "s nd <errno>"  handshake failed, no detail
//   "s pr <code>"   handshake failed, protocol error
//   "s au <status>" handshake failed, refused (ZAP)
//   "s rt"  connect retried              "s dc"  disconnected
//   "t <ms>" the clock moves to ms and whatever is due happens
//   "s probe plain|other|unknown"  what a probe of SUB found
// Each step's outcome: "log:<line>", "close:s", "open:p", "probe:s"...,
// joined by "|".
class TestLinkWatch : public QObject
{
    Q_OBJECT

private slots:
    void script_data();
    void script();
    void retriesAreSpacedOneSecondDoublingToTen();
    void reasons_data();
    void reasons();
};

namespace {

// One line of a script: script() parses input by its first and second words, and outcome is the
// describe() text expected back, where an empty outcome means the call must return no action at
// all.
struct Step
{
    QString input;
    QString outcome;
};

// Renders actions in a fixed order: every log line first, then closes, opens and probes, each
// group with SUB before PUSH. The expected outcomes rely on this order, so a failure that logs and
// closes PUSH reads "log:...|close:p".
QString describe(const LinkWatch::Actions &actions)
{
    QStringList parts;
    for (const QString &line : actions.lines)
        parts << "log:" + line;
    // Each array holds one flag per socket, and any index that is not Sub is written as p.
    for (int i = 0; i < 2; ++i) {
        if (actions.close[i])
            parts << QStringLiteral("close:%1").arg(i == LinkWatch::Sub ? "s" : "p");
    }
    for (int i = 0; i < 2; ++i) {
        if (actions.open[i])
            parts << QStringLiteral("open:%1").arg(i == LinkWatch::Sub ? "s" : "p");
    }
    for (int i = 0; i < 2; ++i) {
        if (actions.probe[i])
            parts << QStringLiteral("probe:%1").arg(i == LinkWatch::Sub ? "s" : "p");
    }
    return parts.join('|');
}

// Maps a script's two-letter code to a libzmq monitor event; an unknown code gives 0, which is
// none of the events listed here.
int eventOf(const QString &code)
{
    if (code == "hs")
        return ZMQ_EVENT_HANDSHAKE_SUCCEEDED;
    if (code == "nd")
        return ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL;
    if (code == "pr")
        return ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL;
    if (code == "au")
        return ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;
    if (code == "rt")
        return ZMQ_EVENT_CONNECT_RETRIED;
    if (code == "dc")
        return ZMQ_EVENT_DISCONNECTED;
    return 0;
}

} // namespace

// Registers the list type so that QTest::addColumn can hold a whole script in one data column.
Q_DECLARE_METATYPE(QList<Step>)

void TestLinkWatch::script_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QList<Step>>("steps");

    const QString up = "log:Central link up";
    // The protocol code and errno are kept as decimal text so they can be appended to inputs and
    // read back by toInt in script().
    const QString mismatch = QString::number(ZMQ_PROTOCOL_ERROR_ZMTP_MECHANISM_MISMATCH);
    const QString epipe = QString::number(EPIPE);

    QTest::newRow("both sockets through: one line") << true << QList<Step>{
        {"s hs", ""}, {"p hs", up}, {"t 60000", ""}};

    // Traced: an EPIPE failure under encryption closes PUSH and asks for a probe. The reopen waits
    // 1000 ms, so nothing happens at 999. The second failure does not probe again. The probe
    // result logs the key reason, and the reopen comes 2000 ms after the failure at 1000, at 3000.
    // The next failure doubles the delay to 4000, reopening at 7000.
    QTest::newRow("wrong server key: a probe tells, retried, back")
        << true << QList<Step>{
            {"s hs", ""},
            {"p nd " + epipe, "close:p|probe:p"},  // another key or a plain server?
            {"t 999", ""},
            {"t 1000", "open:p"},
            {"p nd " + epipe, "close:p"},  // one probe is enough
            {"p probe other", "log:Central link failing: server key does not match"},
            {"t 3000", "open:p"},
            {"p nd " + epipe, "close:p"},  // said once, not again
            {"t 7000", "open:p"},
            {"p hs", up}};

    // Both sockets wait on probes; the first answer logs its reason, and a later, differing answer
    // is dropped. Once the reason is known, failures close without probing, and both sockets,
    // which failed at time 0, reopen at 1000.
    QTest::newRow("plain server found by the probe")
        << true << QList<Step>{
            {"s nd " + epipe, "close:s|probe:s"},
            {"p nd " + epipe, "close:p|probe:p"},
            {"s probe plain", "log:Central link failing: Central is not encrypted (a plain server)"},
            {"p probe other", ""},  // the first finding stands
            {"t 1000", "open:s|open:p"},
            {"s nd " + epipe, "close:s"},
            {"p pr " + mismatch, "close:p"}};

    // Under encryption, a mechanism mismatch on PUSH already names a plain server, so it logs at
    // once without a probe, and SUB's later plain probe adds nothing. Both sockets fail again at
    // 1000, so the doubled delay puts the next opens at 3000.
    QTest::newRow("plain server: the mismatch tells first")
        << true << QList<Step>{
            {"s nd " + epipe, "close:s|probe:s"},
            {"p pr " + mismatch, "log:Central link failing: Central is not encrypted (a plain server)|close:p"},
            {"s probe plain", ""},
            {"t 1000", "open:s|open:p"},
            {"s nd " + epipe, "close:s"},
            {"p pr " + mismatch, "close:p"},
            {"t 3000", "open:s|open:p"}};

    // An Unknown probe logs nothing and leaves the cause open, so the next EPIPE failure orders a
    // fresh probe.
    QTest::newRow("a probe that finds nothing is tried again")
        << true << QList<Step>{
            {"s nd " + epipe, "close:s|probe:s"},
            {"s probe unknown", ""},
            {"t 1000", "open:s"},
            {"s nd " + epipe, "close:s|probe:s"},
            {"s probe other", "log:Central link failing: server key does not match"}};

    // Without encryption no probe is asked for, and the first closed handshake stays silent; the
    // same failure after the reopen at 1000 is logged.
    QTest::newRow("in clear, a closed handshake is said once it repeats")
        << false << QList<Step>{
            {"s nd " + epipe, "close:s"},
            {"t 1000", "open:s"},
            {"s nd " + epipe, "log:Central link failing: Central closed the connection during the handshake|close:s"}};

    // An auth refusal logs its status at once; PUSH failing for the same reason only closes, since
    // that text was already said.
    QTest::newRow("refused by the allow list")
        << true << QList<Step>{
            {"s au 400", "log:Central link failing: Central refused this service's key (status 400)|close:s"},
            {"p au 400", "close:p"}};

    // Both sockets fail at 0 and reopen at 1000. SUB then fails again while PUSH succeeds, and the
    // up line waits for both sockets. Only SUB reopens, at 3000, after a doubled delay.
    QTest::newRow("nobody listens: no answer, then up")
        << false << QList<Step>{
            {"s rt", "log:Central link failing: no answer|close:s"},
            {"p rt", "close:p"},
            {"t 1000", "open:s|open:p"},
            {"s rt", "close:s"},
            {"p hs", ""},
            {"t 3000", "open:s"},
            {"s hs", up}};

    // A disconnect with no connect retry after it becomes a refused-message failure 300 ms later:
    // nothing at 5299, the log and close at 5300, and the reopen 1000 ms after that. PUSH stays
    // up, so SUB's handshake alone brings the up line back.
    QTest::newRow("a drop libzmq does not follow up is a refused message")
        << true << QList<Step>{
            {"s hs", ""}, {"p hs", up},
            {"t 5000", ""},
            {"s dc", ""},
            {"t 5299", ""},
            {"t 5300", "log:Central link failing: refused a message from Central (over 8 MiB, or broken)|close:s"},
            {"t 6300", "open:s"},
            {"s hs", up}};

    // A disconnect followed by a connect retry is a lost connection, and PUSH's matching pair is
    // not logged again. The retries after the reopen carry a different reason, no answer, which is
    // logged.
    QTest::newRow("a drop libzmq reconnects after is a lost connection")
        << true << QList<Step>{
            {"s hs", ""}, {"p hs", up},
            {"s dc", ""},
            {"s rt", "log:Central link failing: connection lost|close:s"},
            {"p dc", ""},
            {"p rt", "close:p"},
            {"t 1000", "open:s|open:p"},
            {"s rt", "log:Central link failing: no answer|close:s"},  // a new reason: said once
            {"p rt", "close:p"}};

    // While SUB is closed its dc and hs events change nothing, PUSH's handshake alone cannot bring
    // the link up, and the reopen at 1000 touches only SUB.
    QTest::newRow("events of a closed socket are left over")
        << true << QList<Step>{
            {"s au 400", "log:Central link failing: Central refused this service's key (status 400)|close:s"},
            {"s dc", ""},
            {"s hs", ""},
            {"p hs", ""},
            {"t 1000", "open:s"},
            {"s hs", up}};

    // The up line clears what has been said, so the no-answer reason logged before it is logged
    // again when PUSH later fails the same way.
    QTest::newRow("after coming back, an old reason is said again")
        << false << QList<Step>{
            {"s rt", "log:Central link failing: no answer|close:s"},
            {"t 1000", "open:s"},
            {"s hs", ""},
            {"p hs", up},
            {"p rt", "log:Central link failing: no answer|close:p"}};
}

// Replays one row on a fresh watch; now holds the last tick, so time moves only through t steps
// and events carry that time.
void TestLinkWatch::script()
{
    QFETCH(bool, encrypted);
    QFETCH(QList<Step>, steps);
    LinkWatch watch(encrypted);
    qint64 now = 0;
    for (const Step &step : steps) {
        const QStringList words = step.input.split(' ');
        LinkWatch::Actions actions;
        if (words.at(0) == "t") {
            now = words.at(1).toLongLong();
            actions = watch.onTime(now);
        } else if (words.at(1) == "probe") {
            const LinkWatch::Socket socket = words.at(0) == "s" ? LinkWatch::Sub : LinkWatch::Push;
            const QString found = words.at(2);
            // A probe word that is neither plain nor other maps to Unknown.
            actions = watch.onProbe(socket, found == "plain"   ? LinkWatch::ProbeResult::Plain
                                            : found == "other" ? LinkWatch::ProbeResult::NotPlain
                                                               : LinkWatch::ProbeResult::Unknown);
        } else {
            const LinkWatch::Socket socket = words.at(0) == "s" ? LinkWatch::Sub : LinkWatch::Push;
            // words.value(2) is empty when the input has no third word, so toInt gives 0, as for
            // hs, rt and dc.
            actions = watch.onEvent(socket, eventOf(words.at(1)), words.value(2).toInt(), now);
        }
        // The failure message names the step, the outcome got and the one expected.
        QVERIFY2(describe(actions) == step.outcome,
                 qPrintable(QStringLiteral("at \"%1\": got \"%2\", expected \"%3\"")
                                .arg(step.input, describe(actions), step.outcome)));
    }
}

// Fails SUB seven times and opens it exactly at nextDeadline each time; the delay starts at 1000
// ms, doubles after each failure and stops growing at 10000: 1000, 2000, 4000, 8000, then 10000
// three times.
void TestLinkWatch::retriesAreSpacedOneSecondDoublingToTen()
{
    LinkWatch watch(true);
    qint64 now = 0;
    QList<qint64> gaps;
    for (int i = 0; i < 7; ++i) {
        const LinkWatch::Actions failed = watch.onEvent(LinkWatch::Sub, ZMQ_EVENT_HANDSHAKE_FAILED_AUTH, 400, now);
        QVERIFY(failed.close[LinkWatch::Sub]);
        const qint64 due = watch.nextDeadline();
        // One millisecond before the deadline the socket must stay closed.
        QVERIFY(!watch.onTime(due - 1).open[LinkWatch::Sub]);
        QVERIFY(watch.onTime(due).open[LinkWatch::Sub]);
        gaps << due - now;
        now = due;
    }
    QCOMPARE(gaps, (QList<qint64>{1000, 2000, 4000, 8000, 10000, 10000, 10000}));
    // With the socket open again no deadline is pending, which nextDeadline gives as -1.
    QCOMPARE(watch.nextDeadline(), qint64(-1));

    // A completed handshake starts again at one second.
    watch.onEvent(LinkWatch::Sub, ZMQ_EVENT_HANDSHAKE_SUCCEEDED, 0, now);
    // A failure right after a success is scheduled one second out, showing the handshake reset the
    // doubling.
    watch.onEvent(LinkWatch::Sub, ZMQ_EVENT_HANDSHAKE_FAILED_AUTH, 400, now);
    QCOMPARE(watch.nextDeadline() - now, qint64(1000));
}

void TestLinkWatch::reasons_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<int>("event");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("reason");
    // Each row gives one event with its value (errno, protocol code, ZAP status or the value a
    // connect retry carries) and the text reasonFor must return. Under CURVE, EPIPE and ECONNRESET
    // both read as a key mismatch, while in clear a closed handshake has its own text, and EAGAIN
    // reads as no answer.
    QTest::newRow("closed in the handshake, CURVE")
        << true << int(ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL) << int(EPIPE) << "server key does not match";
    QTest::newRow("reset in the handshake, CURVE")
        << true << int(ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL) << int(ECONNRESET) << "server key does not match";
    QTest::newRow("closed in the handshake, clear") << false << int(ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL)
                                                    << int(EPIPE)
                                                    << "Central closed the connection during the handshake";
    QTest::newRow("handshake timed out") << true << int(ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL) << int(EAGAIN)
                                         << "no answer";
    QTest::newRow("mechanism mismatch, CURVE") << true << int(ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL)
                                               << int(ZMQ_PROTOCOL_ERROR_ZMTP_MECHANISM_MISMATCH)
                                               << "Central is not encrypted (a plain server)";
    // The same mismatch in clear points the other way, at the empty server key setting.
    QTest::newRow("mechanism mismatch, clear")
        << false << int(ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL) << int(ZMQ_PROTOCOL_ERROR_ZMTP_MECHANISM_MISMATCH)
        << "Central wants an encrypted link (serverPublicKey is empty)";
    QTest::newRow("cryptographic error") << true << int(ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL)
                                         << int(ZMQ_PROTOCOL_ERROR_ZMTP_CRYPTOGRAPHIC) << "server key does not match";
    // A protocol code with no text of its own is named by its number.
    QTest::newRow("other protocol error") << true << int(ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL)
                                          << int(ZMQ_PROTOCOL_ERROR_ZMTP_MALFORMED_COMMAND_WELCOME)
                                          << "protocol error 0x10000017";
    QTest::newRow("refused") << true << int(ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) << 400
                             << "Central refused this service's key (status 400)";
    QTest::newRow("refused connection") << true << int(ZMQ_EVENT_CONNECT_RETRIED) << 1000 << "no answer";
}

void TestLinkWatch::reasons()
{
    QFETCH(bool, encrypted);
    QFETCH(int, event);
    QFETCH(int, value);
    QFETCH(QString, reason);
    // A temporary watch is enough, since reasonFor is checked with no earlier events.
    QCOMPARE(LinkWatch(encrypted).reasonFor(event, value), reason);
}

QTEST_GUILESS_MAIN(TestLinkWatch)
#include "tst_linkwatch.moc"
