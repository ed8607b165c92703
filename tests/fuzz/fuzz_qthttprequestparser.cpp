// Feeds arbitrary bytes to the HTTP request parser, whole and in pieces, and
// checks that it neither crashes nor holds more than its limits allow, and
// that how the bytes are split never changes what is parsed.

#include "FuzzCheck.h"
#include "QtHttpRequestParser.h"

#include <QList>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

bool isTokenChar(char c)
{
    const uchar u = uchar(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')
        || (u != 0 && std::strchr("!#$%&'*+-.^_`|~", u));
}

// What strict parsing lets through, a proxy in front reads the same way: a
// token for a method and a header name, no control byte in the target and
// none but tab inside a value, no white space around a value.
void checkStrict(const QtHttpRequestParser::Request &request)
{
    const QByteArray method = request.command.toUtf8();
    FUZZ_CHECK(!method.isEmpty());
    for (const char c : method)
        FUZZ_CHECK(isTokenChar(c));
    for (const QChar c : request.target)
        FUZZ_CHECK(c.unicode() > 0x20 && c.unicode() != 0x7f);
    for (const QtHttpHeaderList::Entry &h : request.headers.entries()) {
        for (const char c : h.first)
            FUZZ_CHECK(isTokenChar(c));
        const QByteArray &value = h.second;
        for (const char c : value)
            FUZZ_CHECK(!((uchar(c) < 0x20 && c != '\t') || uchar(c) == 0x7f));
        if (!value.isEmpty()) {
            FUZZ_CHECK(value.front() != ' ' && value.front() != '\t');
            FUZZ_CHECK(value.back() != ' ' && value.back() != '\t');
        }
    }
}

struct Event
{
    bool isError = false;
    int errorOrZero = 0;
    QString command;
    QString target;
    QList<QtHttpHeaderList::Entry> headers;
    QByteArray body;
    bool close = false;

    bool operator==(const Event &o) const
    {
        return isError == o.isError && errorOrZero == o.errorOrZero && command == o.command && target == o.target
            && headers == o.headers && body == o.body && close == o.close;
    }
};

// Parses the bytes fed in pieces of pieceSize, up to and including the first
// error, the way a connection does; returns what was reported.
QList<Event> run(const QByteArray &bytes, int pieceSize)
{
    QList<Event> events;
    QtHttpRequestParser parser;
    for (int pos = 0; pos < bytes.size(); pos += pieceSize) {
        parser.feed(bytes.constData() + pos, qMin(pieceSize, bytes.size() - pos));
        for (;;) {
            const QtHttpRequestParser::Result r = parser.next();
            if (r == QtHttpRequestParser::NeedMoreData) {
                FUZZ_CHECK(parser.bufferedBytes() <= QtHttpRequestParser::MaxLineLength + 1);
                break;
            }
            Event e;
            if (r == QtHttpRequestParser::ParseError) {
                const int status = parser.errorStatusCode();
                FUZZ_CHECK(status == 400 || status == 413 || status == 431 || status == 501);
                FUZZ_CHECK(parser.state() == QtHttpRequestParser::Failed);
                e.isError = true;
                e.errorOrZero = parser.error();
                events.append(e);
                return events;
            }
            FUZZ_CHECK(parser.state() == QtHttpRequestParser::Complete);
            const QtHttpRequestParser::Request request = parser.takeRequest();
            FUZZ_CHECK(!request.command.isEmpty() && !request.target.isEmpty());
            FUZZ_CHECK(request.contentLength >= 0 && request.contentLength <= QtHttpRequestParser::MaxBodySize);
            FUZZ_CHECK(request.body.size() == request.contentLength);
            FUZZ_CHECK(request.headers.size() <= QtHttpRequestParser::MaxHeaderLines);
            for (const QtHttpHeaderList::Entry &h : request.headers.entries())
                FUZZ_CHECK(!h.first.isEmpty() && h.first.size() <= QtHttpRequestParser::MaxLineLength);
            checkStrict(request);
            e.command = request.command;
            e.target = request.target;
            e.headers = request.headers.entries();
            e.body = request.body;
            e.close = request.connectionClose;
            events.append(e);
        }
    }
    return events;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks how the rest is split into reads.
    const int pieceSize = 1 + data[0] % 97;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), int(size - 1));

    const QList<Event> whole = run(bytes, qMax(1, bytes.size()));
    const QList<Event> pieces = run(bytes, pieceSize);
    FUZZ_CHECK(whole == pieces);
    return 0;
}
