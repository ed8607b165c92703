/*
 * Runs one HTTP client connection as a small state machine. Bytes are read into m_in,
 * SimRequestParser cuts one request head from them, and dispatch asks DvrSimulator for a plan
 * before answering at once, after a delay, or when the simulator releases a hang. Only one request
 * is in flight at a time: while the state is not Reading, further bytes stay in the socket, and
 * reading resumes in onBytesWritten once the answer has fully left the write buffer. The
 * single-shot deadline covers every wait on the peer and aborts the socket when it fires. After
 * the disconnect the object emits closed and schedules its own deletion.
 */
#include "SimConnection.h"

#include "DvrSimulator.h"
#include "SimRequestParser.h"
#include "SimResponse.h"

#include <QDebug>
#include <QHostAddress>
#include <QTcpSocket>

namespace {
// Upper bound on what Qt buffers from the socket; processInput itself takes at most kMaxHead + 1
// bytes per read.
constexpr qint64 kReadBuffer = 64 * 1024;
}

SimConnection::SimConnection(QTcpSocket *socket, DvrSimulator *simulator, int idleTimeoutMs, bool verbose,
                             QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_simulator(simulator)
    , m_verbose(verbose)
{
    // Parenting the socket ties its lifetime to this object, which deletes itself after the
    // disconnect.
    m_socket->setParent(this);
    // Qt stops reading from the kernel when this fills, so a client that
    // floods us while we are busy with its last request is held back by TCP.
    m_socket->setReadBufferSize(kReadBuffer);

    // One timer serves every wait on the peer: waiting for a request head and waiting for an
    // answer to drain. dispatch stops it while the simulator holds the answer.
    m_deadline.setSingleShot(true);
    m_deadline.setInterval(idleTimeoutMs);
    // Closing makes onReadyRead and onBytesWritten leave the socket alone from here on; abort
    // drops any queued output instead of draining it.
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        if (m_verbose)
            qInfo().noquote() << QStringLiteral("%1:%2 idle, closed").arg(m_socket->peerAddress().toString()).arg(m_socket->peerPort());
        m_state = State::Closing;
        m_socket->abort();
    });
    m_delay.setSingleShot(true);
    m_delay.setTimerType(Qt::PreciseTimer); // never answer before the delay is up
    // The delay timer goes straight to answer, which uses the request and flags that dispatch
    // saved.
    connect(&m_delay, &QTimer::timeout, this, &SimConnection::answer);

    connect(m_socket, &QTcpSocket::readyRead, this, &SimConnection::onReadyRead);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &SimConnection::onBytesWritten);
    connect(m_socket, &QTcpSocket::disconnected, this, &SimConnection::onDisconnected);
    // Every connection hears the release, but onHangReleased acts only if this one is Hung at that
    // moment.
    connect(m_simulator, &DvrSimulator::hangReleased, this, &SimConnection::onHangReleased);

    // The socket may already hold bytes that arrived before readyRead was connected; without this
    // call they would wait for a readyRead that might never come.
    m_deadline.start();
    if (m_socket->bytesAvailable() > 0)
        processInput();
}

SimConnection::~SimConnection() = default;

void SimConnection::onReadyRead()
{
    if (m_state == State::Reading)
        processInput();
    // Otherwise the bytes wait in the socket until the current answer is out.
}

void SimConnection::processInput()
{
    while (m_state == State::Reading) {
        // Reads at most one byte more than a head may hold, so the parser can tell an oversized
        // head from one still arriving; e.g. with 16000 bytes in m_in, room is 16385 - 16000 =
        // 385.
        const qint64 room = SimRequestParser::kMaxHead + 1 - m_in.size();
        if (room > 0 && m_socket->bytesAvailable() > 0)
            m_in += m_socket->read(room);
        const SimRequestParser::Outcome out = SimRequestParser::parse(m_in);
        switch (out.result) {
        case SimRequestParser::Result::Error:
            // The stream can no longer be framed, so fail answers and closes and nothing more is
            // parsed.
            fail(out.status);
            return;
        case SimRequestParser::Result::Complete:
            // Only the consumed head is removed; pipelined bytes after it stay in m_in for the
            // next request.
            m_in.remove(0, out.consumed);
            dispatch(out.request);
            break; // loops on only if the answer went out at once (never: writes are queued)
        case SimRequestParser::Result::Incomplete:
            // Keep reading only while the socket has more and m_in has not passed kMaxHead;
            // otherwise wait for the next readyRead.
            if (m_socket->bytesAvailable() > 0 && m_in.size() <= SimRequestParser::kMaxHead)
                continue;
            return;
        }
    }
}

void SimConnection::dispatch(const SimRequest &request)
{
    // The wait is now on the simulator, not the peer; m_since times the request for the verbose
    // log.
    m_deadline.stop();
    m_request = request;
    m_since.start();
    const DvrSimulator::Plan plan = m_simulator->plan(request);
    m_truncate = plan.truncate;
    // A truncated answer announces more body than it sends, so the connection cannot be reused and
    // keep-alive is forced off.
    m_keepAlive = request.keepAlive && !plan.truncate;
    // In Hung neither timer runs, so the connection stays open until the simulator releases it or
    // the peer leaves.
    if (plan.hang) {
        m_state = State::Hung;
        if (m_verbose)
            log(0, 0, "held (hang mode)");
    } else if (plan.delayMs > 0) {
        m_state = State::Delaying;
        m_delay.start(plan.delayMs);
    } else {
        answer();
    }
}

void SimConnection::answer()
{
    // answer is reached directly, from m_delay or from a hang release; m_gone stops it once the
    // socket has disconnected.
    if (m_gone)
        return;
    send(m_simulator->respond(m_request), m_keepAlive, m_truncate);
}

void SimConnection::send(const SimResponse &response, bool keepAlive, bool truncate)
{
    const QByteArray bytes = response.serialise(keepAlive, truncate);
    if (m_verbose)
        log(response.status, response.body.size(), truncate ? "truncated" : "");
    // Writing makes onBytesWritten go back to Reading once the buffer drains; Closing keeps it
    // from doing so.
    m_state = keepAlive ? State::Writing : State::Closing;
    m_socket->write(bytes);
    if (!keepAlive) {
        // Sends what is queued, then closes; a peer that does not take it
        // is cut off at the deadline.
        m_deadline.start();
        m_socket->disconnectFromHost();
        return;
    }
    m_deadline.start(); // the peer has this long to take the answer
}

void SimConnection::onBytesWritten()
{
    // bytesWritten can fire for each written chunk; only an empty write buffer ends the Writing
    // state.
    if (m_state != State::Writing || m_socket->bytesToWrite() > 0)
        return;
    m_state = State::Reading;
    m_deadline.start();
    // Picks up any pipelined request already in m_in or waiting in the socket.
    processInput();
}

void SimConnection::onHangReleased()
{
    if (m_state == State::Hung)
        answer();
}

// Answers a parser error. The body is the lower-cased reason phrase, e.g. 400 gives "bad
// request\n", and a 405 gets an Allow: GET header because only GET is served.
void SimConnection::fail(int status)
{
    m_deadline.stop();
    SimResponse r = SimResponse::text(status, SimResponse::reasonPhrase(status).toLower() + '\n');
    if (status == 405)
        r.headers.append(qMakePair(QByteArrayLiteral("Allow"), QByteArrayLiteral("GET")));
    // The failed head is not kept; the method "?" with an empty target marks it in the verbose log
    // line.
    m_request = SimRequest();
    m_request.method = "?";
    // The rest of the stream cannot be framed any more: answer and close.
    send(r, false, false);
}

void SimConnection::onDisconnected()
{
    // m_gone makes closed and deleteLater happen only once; stopping both timers keeps them from
    // calling answer or abort on a socket that is going away.
    if (m_gone)
        return;
    m_gone = true;
    m_deadline.stop();
    m_delay.stop();
    emit closed(this);
    deleteLater();
}

// A status of 0 marks an event without a response, such as a held request. Otherwise the line
// gives status, body size, milliseconds since dispatch and the note, trimmed so an empty note
// leaves no trailing space.
void SimConnection::log(int status, qint64 bytes, const char *note) const
{
    const QString who = QStringLiteral("%1:%2").arg(m_socket->peerAddress().toString()).arg(m_socket->peerPort());
    const QString what = QStringLiteral("%1 %2").arg(QString::fromLatin1(m_request.method),
                                                     QString::fromLatin1(m_request.target));
    if (status == 0)
        qInfo().noquote() << QStringLiteral("%1 %2 %3").arg(who, what, QLatin1String(note));
    else
        qInfo().noquote() << QStringLiteral("%1 %2 -> %3, %4 bytes, %5 ms %6")
                                 .arg(who, what)
                                 .arg(status)
                                 .arg(bytes)
                                 .arg(m_since.isValid() ? m_since.elapsed() : 0)
                                 .arg(QLatin1String(note))
                                 .trimmed();
}
