/*
 * Answers ZeroMQ authentication (ZAP) requests for the sockets of one context, from the event
 * loop. start binds a REP socket on the fixed ZAP endpoint and ties the socket's descriptor to a
 * QSocketNotifier. drain then reads each whole request, and answer replies to it, accepting a
 * CURVE client only if its key, encoded as Z85, is in the allow set given at construction.
 * parseAllowList reads such a set from text.
 */
#include "ZapHandler.h"

#include "CurveKeyFile.h"

#include <QSocketNotifier>

namespace {

const char ZapEndpoint[] = "inproc://zeromq.zap.01";
// A request: version, request id, domain, address, identity, mechanism,
// then the mechanism's credentials (CURVE: the 32-byte client key).
constexpr size_t RequestFrames = 7;
// Frames beyond this count are still read off the socket, but they are not kept.
constexpr size_t MaxRequestFrames = 16;

QByteArray bytesOf(const zmq::message_t &m)
{
    return QByteArray(m.data<char>(), int(m.size()));
}

} // namespace

ZapHandler::ZapHandler(zmq::context_t &context, const QSet<QByteArray> &allowed, QObject *parent)
    : QObject(parent), m_socket(context, zmq::socket_type::rep), m_allowed(allowed)
{
    // Linger 0 lets the socket close without waiting on replies that have not been sent.
    m_socket.set(zmq::sockopt::linger, 0);
}

ZapHandler::~ZapHandler()
{
    // The notifier is created without a parent, so it is deleted here.
    delete m_notifier;
}

bool ZapHandler::start(QString *error)
{
    try {
        m_socket.bind(ZapEndpoint);
    } catch (const zmq::error_t &e) {
        if (error)
            *error = QString::fromLocal8Bit(e.what());
        return false;
    }
    m_notifier = new QSocketNotifier(qintptr(m_socket.get(zmq::sockopt::fd)), QSocketNotifier::Read);
    connect(m_notifier, &QSocketNotifier::activated, this, &ZapHandler::drain);
    // Draining once at start picks up requests queued before the notifier existed, which would not
    // make it signal.
    drain();
    return true;
}

bool ZapHandler::parseAllowList(const QByteArray &text, QSet<QByteArray> *keys, QString *error)
{
    // Keys collect in a local set, where duplicates collapse, and replace *keys only on success,
    // so a failing list leaves the caller's set as it was.
    QSet<QByteArray> read;
    const QList<QByteArray> lines = text.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        // A key may hold '#' itself: only a '#' first on the line, or after
        // white space, starts a comment.
        for (int at = line.indexOf('#'); at >= 0; at = line.indexOf('#', at + 1)) {
            // "abc#def" keeps its '#' as part of the key, while "abc #note" becomes "abc".
            if (at == 0 || line.at(at - 1) == ' ' || line.at(at - 1) == '\t') {
                line.truncate(at);
                break;
            }
        }
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        if (!CurveKeyFile::isZ85Key(line)) {
            *error = QStringLiteral("line %1: not a public key (40 characters of Z85)").arg(i + 1);
            return false;
        }
        read.insert(line);
    }
    *keys = read;
    return true;
}

void ZapHandler::drain()
{
    // The descriptor only signals a change: read until nothing is left.
    try {
        while (m_socket.get(zmq::sockopt::events) & ZMQ_POLLIN) {
            std::vector<zmq::message_t> request;
            do {
                zmq::message_t frame;
                if (!m_socket.recv(frame, zmq::recv_flags::dontwait))
                    break;
                // Every frame of the message is received, even past the cap, so the next request
                // starts at its own first frame.
                if (request.size() < MaxRequestFrames)
                    request.push_back(std::move(frame));
            } while (m_socket.get(zmq::sockopt::rcvmore));
            // A REP socket must reply before it can receive again, so every request, well-formed
            // or not, gets an answer.
            answer(request);
        }
    } catch (const zmq::error_t &) {
    }
}

void ZapHandler::answer(const std::vector<zmq::message_t> &request)
{
    // The request id (frame 1) is echoed so the library can match the reply to its request.
    const QByteArray requestId = request.size() > 1 ? bytesOf(request[1]) : QByteArray();
    QByteArray key;
    QString address;
    // Only a ZAP 1.0 CURVE request with a 32-byte key yields a key; other mechanisms and short
    // requests leave it empty and are refused.
    if (request.size() >= RequestFrames && bytesOf(request[0]) == "1.0" && bytesOf(request[5]) == "CURVE"
        && request[6].size() == 32) {
        char z85[41];
        // 32 bytes encode to 40 Z85 characters; the buffer holds one more for the terminator.
        if (zmq_z85_encode(z85, request[6].data<uint8_t>(), 32))
            key = QByteArray(z85, 40);
        address = QString::fromUtf8(bytesOf(request[3]));
    }
    const bool ok = !key.isEmpty() && m_allowed.contains(key);
    // The reply frames are: version, request id, status code, status text, then an empty user id
    // and empty metadata.
    const QList<QByteArray> reply = {"1.0", requestId, ok ? "200" : "400", ok ? "OK" : "key not allowed", "", ""};
    for (int i = 0; i < reply.size(); ++i) {
        const auto flags = i + 1 < reply.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
        m_socket.send(zmq::const_buffer(reply[i].constData(), size_t(reply[i].size())), flags);
    }
    // The signals go out only after the reply has been sent.
    if (ok)
        emit accepted(key, address);
    else
        emit refused(key, address);
}
