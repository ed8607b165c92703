/*
 * Checks the PacketCodec helpers around the protobuf Packet message: how hello and pong packets
 * are built, their exact wire bytes, and round trips through encode and decode. Further rows cover
 * decode refusing malformed bytes and invalid UTF-8 in string fields, and kind() reporting the
 * field number of the sub-message that is set.
 */
#include "PacketCodec.h"

#include "svc.pb.h"

#include <QtTest>

// Registering Packet as a metatype lets it serve as a QTest data column in
// kindIsTheNumberOfTheSetField_data.
Q_DECLARE_METATYPE(Packet)

namespace {

// The marker has to occur in the serialized packet. Replacing it with just as many 0xff bytes
// keeps every length prefix right, so decode can only fail on the UTF-8 check.
QByteArray withInvalidUtf8(const Packet &packet, const std::string &marker)
{
    // Swap a known ASCII marker for bytes that are no UTF-8, of the same length.
    std::string bytes = packet.SerializeAsString();
    const size_t at = bytes.find(marker);
    bytes.replace(at, marker.size(), std::string(marker.size(), '\xff'));
    return QByteArray(bytes.data(), int(bytes.size()));
}

} // namespace

class TestPacketCodec : public QObject
{
    Q_OBJECT

private slots:
    void helloCarriesTheRegistration();
    void pongNumberSitsInFieldTwo();
    void defaultsAreNotOnTheWire();
    void roundTrip();
    void decodeRefuses_data();
    void decodeRefuses();
    void kindIsTheNumberOfTheSetField_data();
    void kindIsTheNumberOfTheSetField();
};

void TestPacketCodec::helloCarriesTheRegistration()
{
    // The non-ASCII client id checks that QString to UTF-8 conversion survives into from_id and
    // back out through clientId.
    const Packet packet = PacketCodec::hello(QStringLiteral("site-ü"), QStringLiteral("host-1"),
                                             QStringLiteral("html"), 8087);
    QCOMPARE(packet.client_type(), SERVICE);
    QCOMPARE(PacketCodec::clientId(packet), QStringLiteral("site-ü"));
    QCOMPARE(PacketCodec::kind(packet), int(PacketCodec::KindHello));
    QCOMPARE(QString::fromStdString(packet.hello().from_id()), QStringLiteral("site-ü"));
    QCOMPARE(packet.hello().str_data_size(), 3);
    QCOMPARE(packet.hello().str_data(0), std::string("host-1"));
    QCOMPARE(packet.hello().str_data(1), std::string("html"));
    // The port is carried as its decimal text in the third string slot, not as an integer;
    // int_data stays empty.
    QCOMPARE(packet.hello().str_data(2), std::string("8087"));
    QVERIFY(packet.hello().to_id().empty());
    QCOMPARE(packet.hello().int_data_size(), 0);
}

void TestPacketCodec::pongNumberSitsInFieldTwo()
{
    // Field 16 (length-delimited), 2 bytes follow: field 2 (varint) = 7.
    QCOMPARE(PacketCodec::encode(PacketCodec::pong(QString(), 7)), QByteArray("\x82\x01\x02\x10\x07"));
    // A reader that expects the number in field 1 sees none.
    Ping asPing;
    QVERIFY(asPing.ParseFromString(PacketCodec::pong(QString(), 7).pong().SerializeAsString()));
    QCOMPARE(asPing.number(), 0);

    const Packet pong = PacketCodec::pong(QStringLiteral("site-1"), 123456);
    QCOMPARE(pong.client_type(), SERVICE);
    QCOMPARE(PacketCodec::clientId(pong), QStringLiteral("site-1"));
    QCOMPARE(pong.pong().number(), 123456);
}

void TestPacketCodec::defaultsAreNotOnTheWire()
{
    Packet packet;
    packet.set_client_type(SERVICE);
    // Encoding to no bytes at all shows SERVICE is the enum's default value, which protobuf leaves
    // off the wire.
    QCOMPARE(PacketCodec::encode(packet), QByteArray());
    Packet decoded;
    // Empty input decodes successfully to a packet with every field at its default and kind
    // KindNone.
    QVERIFY(PacketCodec::decode(QByteArray(), &decoded));
    QCOMPARE(decoded.client_type(), SERVICE);
    QCOMPARE(PacketCodec::clientId(decoded), QString());
    QCOMPARE(PacketCodec::kind(decoded), int(PacketCodec::KindNone));
}

void TestPacketCodec::roundTrip()
{
    Packet packet;
    packet.set_client_id("site-1");
    Stream *stream = packet.mutable_data()->add_streams();
    stream->set_name("cams");
    // The channel list travels as an opaque JSON string and must come back byte for byte.
    stream->set_channels("[\"1\",\"2\"]");
    Packet decoded;
    QVERIFY(PacketCodec::decode(PacketCodec::encode(packet), &decoded));
    QCOMPARE(PacketCodec::kind(decoded), int(PacketCodec::KindData));
    QCOMPARE(decoded.data().streams(0).channels(), std::string("[\"1\",\"2\"]"));
}

void TestPacketCodec::decodeRefuses_data()
{
    QTest::addColumn<QByteArray>("bytes");

    Packet ping;
    ping.mutable_ping()->set_number(5);
    // A valid encoded ping whose last byte is cut off for the truncated row.
    const QByteArray good = PacketCodec::encode(ping);

    Packet named;
    named.set_client_id("MARKER");
    Packet nested;
    nested.mutable_data()->add_dvrs()->set_name("MARKER");
    Packet command;
    command.mutable_command()->add_str_rs("MARKER");

    QTest::newRow("random bytes") << QByteArray("\xff\xff\xff\xff");
    QTest::newRow("field number 0") << QByteArray("\x00\x01", 2);
    QTest::newRow("truncated") << good.left(good.size() - 1);
    QTest::newRow("length past the end") << QByteArray("\x12\x7f" "abc");
    // Each of these rows puts invalid UTF-8 into a different string field: top level, nested
    // inside data, and a repeated command argument.
    QTest::newRow("invalid UTF-8 in client_id") << withInvalidUtf8(named, "MARKER");
    QTest::newRow("invalid UTF-8 in a DVR name") << withInvalidUtf8(nested, "MARKER");
    QTest::newRow("invalid UTF-8 in a command argument") << withInvalidUtf8(command, "MARKER");
}

void TestPacketCodec::decodeRefuses()
{
    QFETCH(QByteArray, bytes);
    Packet packet;
    QVERIFY(!PacketCodec::decode(bytes, &packet));
}

void TestPacketCodec::kindIsTheNumberOfTheSetField_data()
{
    QTest::addColumn<Packet>("packet");
    QTest::addColumn<int>("kind");
    // p is reused, each row setting one more sub-message after the earlier ones; the expected kind
    // is the number of the one set last.
    Packet p;
    QTest::newRow("nothing") << p << 0;
    p.mutable_hello();
    QTest::newRow("hello") << p << 3;
    p.mutable_login();
    QTest::newRow("login") << p << 4;
    p.mutable_data();
    QTest::newRow("data") << p << 6;
    p.mutable_software_update_resp();
    QTest::newRow("software_update_resp") << p << 12;
    p.mutable_command();
    QTest::newRow("command") << p << 13;
    p.mutable_ping();
    QTest::newRow("ping") << p << 15;
    p.mutable_pong();
    QTest::newRow("pong") << p << 16;
}

void TestPacketCodec::kindIsTheNumberOfTheSetField()
{
    QFETCH(Packet, packet);
    QFETCH(int, kind);
    Packet decoded;
    // kind is checked after a round trip, so the sub-message that is set has to survive encoding
    // even when it is empty.
    QVERIFY(PacketCodec::decode(PacketCodec::encode(packet), &decoded));
    QCOMPARE(PacketCodec::kind(decoded), kind);
}

QTEST_GUILESS_MAIN(TestPacketCodec)
#include "tst_packetcodec.moc"
