/*
 * Estimates the memory a protobuf decode would take by walking the wire bytes once against the
 * message's descriptor, building nothing. The Walker keeps one read pointer shared by all its
 * recursive calls, so a nested message or group moves the same position its parent goes on from.
 * Every call also adds to one running cost, which walk checks against the limit after each field.
 * Fields the descriptor knows are charged by kind and the rest as unknown fields; estimate then
 * adds the outer message and the raw bytes.
 */
#include "DecodeCost.h"

#include <google/protobuf/descriptor.h>

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

namespace {

// Protobuf's own nesting limit: deeper bytes do not decode.
constexpr int MaxDepth = 100;

// The low three bits of each tag; the bits above them are the field number.
enum WireType { Varint = 0, Fixed64 = 1, Length = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

class Walker
{
public:
    // p is the read position that every helper moves forward; limit is only compared against.
    Walker(const uchar *data, qint64 limit) : p(data), limit(limit) {}

    // Walks fields until the end of the bytes, or until the group of
    // endGroup closes (-1: none); false at a fault or past the limit.
    bool walk(const Descriptor *type, const uchar *stop, int depth, int endGroup)
    {
        // Each nested message or group adds one, so bytes nested past the limit fail before they
        // are walked.
        if (depth > MaxDepth)
            return false;
        while (p < stop) {
            quint32 tag = 0;
            if (!readTag(stop, &tag) || tag == 0)
                return false;  // where protobuf stops too
            const int number = int(tag >> 3);
            const int wire = int(tag & 7);
            // An end marker closes the group being walked only when its number is that group's; at
            // top level or inside a length-delimited message endGroup is -1, so any end marker
            // fails there.
            if (wire == EndGroup)
                return number == endGroup;
            // Without a type, as inside an unknown group, every field counts as unknown.
            const FieldDescriptor *field = type ? type->FindFieldByNumber(number) : nullptr;
            if (!field || !matches(field, wire)) {
                if (!unknown(stop, number, wire, depth))
                    return false;
            } else if (!known(field, wire, stop, depth)) {
                return false;
            }
            // Checked after every field, so the walk stops as soon as the running cost passes the
            // limit, and estimate returns that overshooting value.
            if (cost > limit)
                return false;
        }
        // Reaching the end while a group is still open is a fault.
        return endGroup < 0;
    }

    qint64 cost = 0;

private:
    // As protobuf reads a tag: at most five bytes, the bits past 32 dropped.
    bool readTag(const uchar *stop, quint32 *value)
    {
        quint32 v = 0;
        for (int i = 0; i < 5; ++i) {
            if (p >= stop)
                return false;
            const uchar b = *p++;
            v |= quint32(b & 0x7f) << (7 * i);
            if (!(b & 0x80)) {
                *value = v;
                return true;
            }
        }
        return false;
    }

    bool varint(const uchar *stop, quint64 *value)
    {
        quint64 v = 0;
        // At most ten bytes (shifts 0 to 63); a longer run of continuation bytes fails.
        for (int shift = 0; shift < 70; shift += 7) {
            if (p >= stop)
                return false;
            const uchar b = *p++;
            v |= quint64(b & 0x7f) << shift;
            if (!(b & 0x80)) {
                *value = v;
                return true;
            }
        }
        return false;
    }

    bool skip(const uchar *stop, qint64 n)
    {
        if (n < 0 || stop - p < n)
            return false;
        p += n;
        return true;
    }

    // The length-delimited payload that follows; false when it overruns.
    bool length(const uchar *stop, qint64 *n)
    {
        quint64 v = 0;
        // The unsigned comparison also turns away lengths too large for qint64.
        if (!varint(stop, &v) || v > quint64(stop - p))
            return false;
        *n = qint64(v);
        return true;
    }

    static bool isNumber(const FieldDescriptor *field)
    {
        return field->type() != FieldDescriptor::TYPE_STRING && field->type() != FieldDescriptor::TYPE_BYTES
               && field->type() != FieldDescriptor::TYPE_MESSAGE && field->type() != FieldDescriptor::TYPE_GROUP;
    }

    static int wireOf(const FieldDescriptor *field)
    {
        switch (field->type()) {
        case FieldDescriptor::TYPE_DOUBLE:
        case FieldDescriptor::TYPE_FIXED64:
        case FieldDescriptor::TYPE_SFIXED64:
            return Fixed64;
        case FieldDescriptor::TYPE_FLOAT:
        case FieldDescriptor::TYPE_FIXED32:
        case FieldDescriptor::TYPE_SFIXED32:
            return Fixed32;
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_BYTES:
        case FieldDescriptor::TYPE_MESSAGE:
            return Length;
        case FieldDescriptor::TYPE_GROUP:
            return StartGroup;
        default:
            return Varint;
        }
    }

    // Protobuf reads a known field of another wire type as an unknown one;
    // a list of numbers comes packed (one length-delimited run) or not.
    static bool matches(const FieldDescriptor *field, int wire)
    {
        if (wire == wireOf(field))
            return true;
        // A repeated numeric field also accepts a packed run, for example a repeated int32
        // arriving with wire type 2.
        return wire == Length && field->is_repeated() && isNumber(field);
    }

    bool known(const FieldDescriptor *field, int wire, const uchar *stop, int depth)
    {
        qint64 n = 0;
        switch (field->type()) {
        case FieldDescriptor::TYPE_MESSAGE: {
            if (!length(stop, &n))
                return false;
            // One object per message, whether single or one element of a list.
            cost += DecodeCost::MessageCost;
            const uchar *subEnd = p + n;
            if (!walk(field->message_type(), subEnd, depth + 1, -1))
                return false;
            p = subEnd;
            return true;
        }
        case FieldDescriptor::TYPE_GROUP:
            cost += DecodeCost::MessageCost;
            // A group has no length: the walk runs toward the parent's end and returns at its own
            // end marker, leaving p just after it.
            return walk(field->message_type(), stop, depth + 1, field->number());
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_BYTES:
            if (!length(stop, &n))
                return false;
            // For example a 3-byte string costs 64 + 4 × 3 = 76.
            cost += DecodeCost::StringCost + DecodeCost::StringByteCost * n;
            return skip(stop, n);
        default:
            break;
        }
        if (wire == Length) {  // packed numbers: at most one per byte
            if (!length(stop, &n))
                return false;
            // Each element takes at least one byte, so the byte count bounds the element count: 10
            // packed bytes cost 80.
            cost += DecodeCost::NumberCost * n;
            return skip(stop, n);
        }
        // A single number lives inside its message and is covered by that message's MessageCost;
        // only list elements cost extra.
        if (field->is_repeated())
            cost += DecodeCost::NumberCost;
        return scalar(stop, wire);
    }

    bool scalar(const uchar *stop, int wire)
    {
        quint64 ignored = 0;
        switch (wire) {
        case Varint:
            return varint(stop, &ignored);
        case Fixed64:
            return skip(stop, 8);
        case Fixed32:
            return skip(stop, 4);
        // Wire types 6 and 7, which carry no meaning, fail here.
        default:
            return false;
        }
    }

    bool unknown(const uchar *stop, int number, int wire, int depth)
    {
        cost += DecodeCost::UnknownFieldCost;
        if (wire == Length) {
            qint64 n = 0;
            if (!length(stop, &n))
                return false;
            // An unknown length-delimited field keeps its payload, so its bytes count on top of
            // the 64.
            cost += n;
            return skip(stop, n);
        }
        // An unknown group is walked with no type, so all its fields are charged as unknown too.
        if (wire == StartGroup)
            return walk(nullptr, stop, depth + 1, number);
        return scalar(stop, wire);
    }

    const uchar *p;
    const qint64 limit;
};

} // namespace

qint64 DecodeCost::estimate(const QByteArray &bytes, const Descriptor *type, qint64 limit)
{
    const uchar *data = reinterpret_cast<const uchar *>(bytes.constData());
    Walker walker(data, limit);
    // The result of walk is not needed: past the limit the cost already shows it, and at a fault
    // the cost up to that point is returned. Empty bytes give 0 + 256 + 0 = 256.
    walker.walk(type, data + bytes.size(), 0, -1);
    // The object itself, and at least the bytes (protobuf may keep copies).
    return walker.cost + MessageCost + bytes.size();
}
