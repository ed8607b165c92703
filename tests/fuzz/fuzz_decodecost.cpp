// Feeds arbitrary bytes to the decode cost walk of the Central link and
// checks that it neither crashes nor reads past the bytes, and that whenever
// protobuf decodes them the estimate is never below what the decoded packet
// takes (the walk is what keeps costly packets from being decoded).

#include "DecodeCost.h"
#include "FuzzCheck.h"
#include "svc.pb.h"

#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const qint64 limit = 64 * 1024 * 1024;
    const qint64 estimate = DecodeCost::estimate(bytes, Packet::descriptor(), limit);
    FUZZ_CHECK(estimate >= qint64(size));
    google::protobuf::LogSilencer silence;  // its complaints about invalid UTF-8
    Packet packet;
    if (estimate <= limit && packet.ParseFromArray(data, int(size)))
        FUZZ_CHECK(qint64(packet.SpaceUsedLong()) <= estimate);
    // A small limit ends the walk early, never later than the whole.
    FUZZ_CHECK(estimate > 64 || DecodeCost::estimate(bytes, Packet::descriptor(), 64) == estimate);
    return 0;
}
