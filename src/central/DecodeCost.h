#pragma once

#include <QByteArray>

namespace google {
namespace protobuf {
class Descriptor;
}
} // namespace google

// What decoding some bytes as a message would cost in memory, estimated from
// the wire format alone and cheaply (one pass, no allocation), so that a
// packet whose decoded form would be many times its size is refused before
// it is decoded. Protobuf keeps a field it does not know, or a record, in an
// object of its own: two bytes on the wire may take a hundred in memory.
class DecodeCost
{
public:
    // Estimated bytes, or a value above limit as soon as the estimate passes
    // it. Bytes that are no valid wire format are walked only up to the first
    // fault (decoding fails there as well).
    static qint64 estimate(const QByteArray &bytes, const google::protobuf::Descriptor *type, qint64 limit);

    // Per decoded object: the message, its slot in a list, the record it
    // becomes in the service.
    static constexpr qint64 MessageCost = 256;
    // Per field protobuf does not know (kept as an unknown field).
    static constexpr qint64 UnknownFieldCost = 64;
    // Per text field, plus four bytes per byte (the string, its UTF-16 copy).
    static constexpr qint64 StringCost = 64;
    static constexpr qint64 StringByteCost = 4;
    // Per element of a list of numbers.
    static constexpr qint64 NumberCost = 8;
};
