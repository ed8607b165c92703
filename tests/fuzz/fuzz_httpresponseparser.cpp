// Feeds arbitrary bytes to the HTTP response parser as a DVR's reply, whole
// and then split in pieces whose sizes the input's first byte chooses, and
// checks that it never crashes, never holds more body than its limit, never
// takes more bytes than it is given, and reads the same either way.

#include "FuzzCheck.h"
#include "HttpResponseParser.h"

#include <cstddef>
#include <cstdint>

namespace {

constexpr qint64 Limit = 4096;

struct Result
{
    int state;
    int status;
    QByteArray body;
    bool keepAlive;
    qint64 used;
};

Result parse(const char *data, qint64 size, qint64 piece, bool close)
{
    HttpResponseParser parser(Limit);
    qint64 used = 0;
    while (used < size) {
        const qint64 take = qMin(piece, size - used);
        const qint64 took = parser.feed(data + used, take);
        FUZZ_CHECK(took >= 0 && took <= take);
        FUZZ_CHECK(parser.body().size() <= Limit);
        used += took;
        if (took < take)
            break;
    }
    if (parser.hasFailed()) {
        FUZZ_CHECK(parser.body().isEmpty() && !parser.errorText().isEmpty());
        FUZZ_CHECK(parser.feed(data, size) == 0);
    }
    if (close && !parser.isDone() && !parser.hasFailed()) {
        parser.finish();
        FUZZ_CHECK(parser.isDone() || parser.hasFailed());
    }
    FUZZ_CHECK(parser.reasonPhrase().size() <= HttpResponseParser::MaxReasonSize);
    return {parser.state(), parser.statusCode(), parser.body(), parser.keepAlive(), used};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const qint64 piece = 1 + data[0] % 16;
    const bool close = data[0] & 0x80;
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    const qint64 length = qint64(size - 1);

    const Result whole = parse(bytes, length, qMax<qint64>(1, length), close);
    const Result split = parse(bytes, length, piece, close);
    FUZZ_CHECK(whole.state == split.state);
    FUZZ_CHECK(whole.status == split.status);
    FUZZ_CHECK(whole.body == split.body);
    // Where a response ends decides what the next one starts with.
    if (whole.state == HttpResponseParser::Done)
        FUZZ_CHECK(whole.keepAlive == split.keepAlive && whole.used == split.used);
    return 0;
}
