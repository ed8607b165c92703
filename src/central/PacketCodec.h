#pragma once

#include <QByteArray>
#include <QString>

class Packet;

// Bytes <-> Packet for the Central link, and the two packets the service
// sends. Pure functions: no sockets, no configuration.
class PacketCodec
{
public:
    // Kinds of packet: the number of the field set in the envelope's oneof.
    enum Kind {
        KindNone = 0,
        KindHello = 3,
        KindLogin = 4,
        KindData = 6,
        KindCommand = 13,
        KindPing = 15,
        KindPong = 16,
    };

    // False when the bytes are no Packet, including invalid UTF-8 in any of
    // its string fields.
    static bool decode(const QByteArray &bytes, Packet *packet);
    static QByteArray encode(const Packet &packet);

    static int kind(const Packet &packet);
    static QString clientId(const Packet &packet);

    // Registration: host name, IO page folder and events port in str_data.
    static Packet hello(const QString &clientId, const QString &hostName, const QString &ioPath,
                        int eventPort);
    static Packet pong(const QString &clientId, qint32 number);
};
