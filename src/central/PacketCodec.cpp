/*
 * Converts between raw bytes and the Packet protobuf and builds the two outgoing packets, each
 * marked as coming from a SERVICE client with the given id.
 */
#include "PacketCodec.h"

#include "svc.pb.h"

#include <google/protobuf/stubs/logging.h>

bool PacketCodec::decode(const QByteArray &bytes, Packet *packet)
{
    // The library would write its own complaint about invalid UTF-8 to
    // stderr; the caller logs the failure in the service's log instead.
    google::protobuf::LogSilencer silence;
    return packet->ParseFromArray(bytes.constData(), bytes.size());
}

QByteArray PacketCodec::encode(const Packet &packet)
{
    // The buffer is sized from ByteSizeLong, so SerializeToArray fills it exactly;
    // Qt::Uninitialized skips zeroing bytes that are written over anyway.
    QByteArray bytes(int(packet.ByteSizeLong()), Qt::Uninitialized);
    packet.SerializeToArray(bytes.data(), bytes.size());
    return bytes;
}

int PacketCodec::kind(const Packet &packet)
{
    // The oneof case number, which matches the Kind values; 0 when no field of the oneof is set.
    return int(packet.oneof_data_case());
}

QString PacketCodec::clientId(const Packet &packet)
{
    const std::string &id = packet.client_id();
    // Decoded as UTF-8, with the size passed so that embedded NUL bytes are kept.
    return QString::fromUtf8(id.data(), int(id.size()));
}

Packet PacketCodec::hello(const QString &clientId, const QString &hostName, const QString &ioPath,
                          int eventPort)
{
    Packet packet;
    packet.set_client_type(SERVICE);
    packet.set_client_id(clientId.toStdString());
    Hello *hello = packet.mutable_hello();
    hello->set_from_id(clientId.toStdString());
    // The order of str_data is host name, IO page folder, then the port as decimal text, so port
    // 5556 becomes "5556".
    hello->add_str_data(hostName.toStdString());
    hello->add_str_data(ioPath.toStdString());
    hello->add_str_data(QString::number(eventPort).toStdString());
    return packet;
}

Packet PacketCodec::pong(const QString &clientId, qint32 number)
{
    Packet packet;
    packet.set_client_type(SERVICE);
    packet.set_client_id(clientId.toStdString());
    packet.mutable_pong()->set_number(number);
    return packet;
}
