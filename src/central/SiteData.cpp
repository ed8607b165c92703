/*
 * Converts a SystemData message into the four record lists of a SiteData, with one loop per
 * repeated field. Ids, ports, pins and flags are copied as they are, and each protobuf string
 * becomes a QString through UTF-8. Stream channels arrive as JSON text and go through
 * parseChannels before they are stored. Each list is reserved to the message's count first and
 * filled in message order.
 */
#include "SiteData.h"

#include "svc.pb.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

QString text(const std::string &s)
{
    // The length is passed explicitly, so the whole string is converted, including any zero bytes
    // inside it.
    return QString::fromUtf8(s.data(), int(s.size()));
}

} // namespace

SiteData SiteData::fromMessage(const SystemData &data)
{
    SiteData site;
    site.dvrs.reserve(data.dvrs_size());
    for (const DVR &m : data.dvrs()) {
        DVRInfo dvr;
        dvr.id = m.id();
        dvr.name = text(m.name());
        dvr.ip = text(m.ip());
        dvr.user = text(m.user());
        dvr.pass = text(m.password());
        site.dvrs.append(dvr);
    }
    site.streams.reserve(data.streams_size());
    for (const Stream &m : data.streams()) {
        StreamInfo stream;
        stream.id = m.id();
        stream.name = text(m.name());
        stream.dvrId = m.dvr_id();
        stream.inPort = m.in_port();
        stream.outPort = m.out_port();
        // The channel list is parsed once here, so the stored record holds integers rather than
        // the JSON text.
        stream.channels = parseChannels(text(m.channels()));
        stream.type = m.type();  // the type code as sent; decoded when read back
        site.streams.append(stream);
    }
    site.ios.reserve(data.ios_size());
    for (const IO &m : data.ios()) {
        IOInfo io;
        io.id = m.id();
        io.name = text(m.name());
        io.dvrId = m.dvr_id();
        io.state = m.state();
        io.port = m.port();
        io.enabled = m.enabled();
        io.eventsEnabled = m.events_enabled();
        site.ios.append(io);
    }
    site.doors.reserve(data.doors_size());
    for (const Door &m : data.doors()) {
        DoorInfo door;
        door.id = m.id();
        door.name = text(m.name());
        door.ioId = m.io_id();
        door.inPin = m.in_pin();
        door.outPin = m.out_pin();
        door.delay = m.delay();
        door.ncno = m.nonc();
        site.doors.append(door);
    }
    return site;
}

QList<int> SiteData::parseChannels(const QString &json)
{
    QList<int> channels;
    // Text that does not parse gives a null document, which is not an array, so the result is an
    // empty list. A JSON object is treated the same way.
    const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8());
    if (!doc.isArray())
        return channels;
    const QJsonArray array = doc.array();
    channels.reserve(array.size());
    // For example, ["1","3"] gives {1, 3}, while [1, 3] gives {0, 0} because its elements are
    // numbers, not strings.
    for (const QJsonValue &value : array)
        channels.append(value.toString().toInt());  // not a string, or not a number: 0
    return channels;
}
