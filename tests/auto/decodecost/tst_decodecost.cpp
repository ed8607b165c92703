/*
 * Tests for DecodeCost::estimate, which walks protobuf wire bytes against Packet's descriptor and
 * returns a cost that may stop growing soon after it passes a limit. Inputs are either real
 * Packets encoded through PacketCodec or bytes built by hand with the varint and field helpers, so
 * malformed, mistyped and deeply nested messages can be made. The estimate is checked against the
 * 24 MiB limit for known packets and must never fall below protobuf's own SpaceUsedLong after a
 * successful parse. It must also stay bounded on truncated and random bytes and be cheap to
 * compute when the limit is small.
 */
#include "DecodeCost.h"

#include "PacketCodec.h"
#include "svc.pb.h"

#include <QRandomGenerator>
#include <QtTest>

#include <google/protobuf/stubs/logging.h>

namespace {

// 24 * 1024 * 1024 = 25,165,824 bytes, the limit every cost call uses unless it is given another.
constexpr qint64 Limit = 24 * 1024 * 1024;

qint64 cost(const QByteArray &bytes, qint64 limit = Limit)
{
    return DecodeCost::estimate(bytes, Packet::descriptor(), limit);
}

// A base-128 varint in protobuf's layout: seven bits per byte, low group first, with the high bit
// set on every byte but the last. For 300: 300 & 0x7f = 0x2C, plus 0x80 because more follows,
// gives 0xAC; 300 >> 7 = 2 then gives 0x02. The do-while makes zero one byte 0x00.
QByteArray varint(quint64 v)
{
    QByteArray out;
    do {
        out.append(char((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
        v >>= 7;
    } while (v);
    return out;
}

// The key is number << 3 | wire type. Only wire type 2 gets a length prefix; other payloads are
// appended raw, so callers add value bytes themselves. For example, field(6, 2) with no payload is
// 0x32 0x00 (6 << 3 | 2 = 50), and field(1, 5) is the single key byte with no value.
QByteArray field(int number, int wire, const QByteArray &payload = {})
{
    QByteArray out = varint(quint64(number) << 3 | quint64(wire));
    if (wire == 2)
        out += varint(quint64(payload.size()));
    return out + payload;
}

// Each i adds one DVR, one stream and one door, so site(rows) holds 3 * rows records plus one
// services_dvrs entry. That is how 40,000 rows becomes 120,000 records below.
Packet site(int rows)
{
    Packet packet;
    packet.set_client_id("site-1");
    SystemData *data = packet.mutable_data();
    for (int i = 1; i <= rows; ++i) {
        DVR *dvr = data->add_dvrs();
        dvr->set_id(i);
        dvr->set_name(QStringLiteral("dvr-%1").arg(i).toStdString());
        dvr->set_password("S3cretPw77");
        Stream *stream = data->add_streams();
        stream->set_id(i);
        stream->set_channels(R"(["1","2"])");
        Door *door = data->add_doors();
        door->set_id(i);
        door->set_name("door");
    }
    data->add_services_dvrs()->add_dvr_ids(3);
    return packet;
}

// Random wire bytes for a Packet: known fields of every kind, known numbers
// with the wrong wire type, unknown fields and groups, nested a few deep.
QByteArray randomMessage(QRandomGenerator &random, int depth)
{
    QByteArray out;
    // bounded's upper end is exclusive: 1 to 11 fields, numbered 1 to 19.
    const int fields = int(random.bounded(1, 12));
    for (int i = 0; i < fields; ++i) {
        const int number = int(random.bounded(1, 20));
        // Six cases cover wire types 0, 1 and 5 with their value bytes, type 2 holding either a
        // nested message or 0 to 63 'z' bytes, and a group. At depth 4 nesting stops: case 2 falls
        // back to "abc" and the group case adds nothing.
        switch (random.bounded(6)) {
        case 0:
            out += field(number, 0, {}) + varint(random.generate());
            break;
        case 1:
            out += field(number, 1) + QByteArray(8, 'a');
            break;
        case 2:
            out += field(number, 2, depth < 4 ? randomMessage(random, depth + 1) : QByteArray("abc"));
            break;
        case 3:
            out += field(number, 2, QByteArray(int(random.bounded(0, 64)), 'z'));
            break;
        case 4:
            out += field(number, 5) + QByteArray(4, 'b');
            break;
        default:
            if (depth < 4)
                out += field(number, 3) + randomMessage(random, depth + 1) + field(number, 4);
            break;
        }
    }
    return out;
}

} // namespace

class TestDecodeCost : public QObject
{
    Q_OBJECT

private slots:
    void packetsWithinOrOverTheLimit_data();
    void packetsWithinOrOverTheLimit();
    void neverBelowWhatProtobufTakes();
    void brokenBytesAreWalkedSafely();
    void stopsSoonPastTheLimit();
};

void TestDecodeCost::packetsWithinOrOverTheLimit_data()
{
    // within means the estimate must be at most Limit. Rows within the limit are also decoded and
    // compared with protobuf's own figure.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("within");

    QTest::newRow("empty") << QByteArray() << true;
    QTest::newRow("a ping") << PacketCodec::encode([] { Packet p; p.mutable_ping()->set_number(7); return p; }())
                            << true;
    QTest::newRow("a site of 2,000 rows") << PacketCodec::encode(site(2000)) << true;
    QTest::newRow("40,000 doors") << PacketCodec::encode([] {
        Packet p;
        for (int i = 1; i <= 40000; ++i) {
            Door *door = p.mutable_data()->add_doors();
            door->set_id(i);
            door->set_name(QStringLiteral("new-%1").arg(i).toStdString());
            door->set_io_id(1);
        }
        return p;
    }()) << true;
    QTest::newRow("a site of 40,000 rows (120,000 records)") << PacketCodec::encode(site(40000)) << false;
    QTest::newRow("an IO page of 4 MiB")
        << PacketCodec::encode([] {
               Packet p;
               p.mutable_command()->add_str_rs(std::string(4 * 1024 * 1024, 'h'));
               return p;
           }())
        << true;
    QTest::newRow("8 MiB of \"x\": unknown fields") << QByteArray(8 * 1024 * 1024, 'x') << false;
    QByteArray doors;
    // Each empty Door is two bytes (field(5, 2) is 0x2A 0x00), so 2 Mi of them make 4 MiB in one
    // field 6 message. That is small on the wire but many records once decoded.
    for (int i = 0; i < 2 * 1024 * 1024; ++i)
        doors += field(5, 2);  // an empty Door
    QTest::newRow("4 MiB of empty records") << field(6, 2, doors) << false;
    QByteArray numbers;
    // Each entry is a key byte for field 1 with wire type 5 plus four zero bytes, five bytes in
    // all. 1 Mi entries make 5 MiB inside field 15.
    for (int i = 0; i < 1024 * 1024; ++i)
        numbers += field(1, 5) + QByteArray(4, '\0');  // a known field of another wire type: unknown
    QTest::newRow("5 MiB of mistyped known fields") << field(15, 2, numbers) << false;
    // A 4 MiB string is within the limit and a 7 MiB one must not be.
    QTest::newRow("an IO page of 7 MiB")
        << PacketCodec::encode([] {
               Packet p;
               p.mutable_command()->add_str_rs(std::string(7 * 1024 * 1024, 'h'));
               return p;
           }())
        << false;
}

void TestDecodeCost::packetsWithinOrOverTheLimit()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, within);
    const qint64 estimate = cost(bytes);
    // The estimate is printed when the row's expectation fails.
    QVERIFY2((estimate <= Limit) == within, qPrintable(QString::number(estimate)));
    if (within) {
        Packet packet;
        QVERIFY(PacketCodec::decode(bytes, &packet));
        // On accepted input protobuf's SpaceUsedLong must not exceed the estimate, so the estimate
        // may only err high.
        QVERIFY2(qint64(packet.SpaceUsedLong()) <= estimate,
                 qPrintable(QStringLiteral("%1 used, %2 estimated").arg(packet.SpaceUsedLong()).arg(estimate)));
    }
}

void TestDecodeCost::neverBelowWhatProtobufTakes()
{
    // What protobuf reports for the decoded message (objects, strings,
    // lists, unknown fields) never exceeds the estimate.
    google::protobuf::LogSilencer silence;  // its complaints about invalid UTF-8
    // A fixed seed makes the 3000 random messages the same on every run.
    QRandomGenerator random(20261213);
    int decoded = 0;
    for (int round = 0; round < 3000; ++round) {
        const QByteArray bytes = randomMessage(random, 0);
        Packet packet;
        // Bytes that protobuf rejects are skipped. Only decodable ones can be compared with
        // SpaceUsedLong.
        if (!packet.ParseFromArray(bytes.constData(), bytes.size()))
            continue;
        ++decoded;
        const qint64 estimate = cost(bytes);
        // On failure the message's hex is printed so the case can be replayed.
        QVERIFY2(qint64(packet.SpaceUsedLong()) <= estimate,
                 qPrintable(QStringLiteral("%1 used, %2 estimated for %3")
                                .arg(packet.SpaceUsedLong())
                                .arg(estimate)
                                .arg(QString::fromLatin1(bytes.toHex()))));
    }
    // At least 300 of the 3000 must decode, or the loop above would check too little.
    QVERIFY2(decoded > 300, qPrintable(QString::number(decoded)));
}

void TestDecodeCost::brokenBytesAreWalkedSafely()
{
    // Every prefix of a real packet, random bytes, and nesting past
    // protobuf's limit: no fault, an estimate no larger than the whole's.
    google::protobuf::LogSilencer silence;
    const QByteArray whole = PacketCodec::encode(site(20));
    const qint64 wholeCost = cost(whole);
    // Every truncated prefix, from length 0 up to one byte short, may cost less than the whole
    // packet but never more.
    for (int n = 0; n < whole.size(); ++n)
        QVERIFY(cost(whole.left(n)) <= wholeCost);
    QRandomGenerator random(7);
    for (int round = 0; round < 2000; ++round) {
        QByteArray bytes(int(random.bounded(1, 256)), Qt::Uninitialized);
        for (char &c : bytes)
            c = char(random.bounded(256));
        // For random bytes the estimate must be at least the byte count itself.
        QVERIFY(cost(bytes) >= bytes.size());
    }
    QByteArray deep;
    // 1000 nested groups of field 19, each start and end pair wrapping the previous bytes.
    for (int i = 0; i < 1000; ++i)
        deep = field(19, 3) + deep + field(19, 4);
    QVERIFY(cost(deep) <= Limit);
    QByteArray deepMessages = "x";
    // 200 levels of field 6 holding field 1 holding the level before, around a single 'x'.
    for (int i = 0; i < 200; ++i)
        deepMessages = field(6, 2, field(1, 2, deepMessages));
    QVERIFY(cost(deepMessages) <= Limit);
    QVERIFY(cost(field(6, 2) + varint(1ull << 40)) <= Limit);  // a length past the end

    // A tag of five bytes whose bits past 32 protobuf drops (found by the
    // fuzzer): the walk goes on as protobuf does.
    const QByteArray longTag = QByteArray::fromBase64("gP334zICQLL/MggCCBwyAghAMgIIHDIAEAgyABAI");
    Packet packet;
    // protobuf accepts these bytes, so the estimate must cover what it then reports.
    QVERIFY(packet.ParseFromArray(longTag.constData(), longTag.size()));
    QVERIFY(qint64(packet.SpaceUsedLong()) <= cost(longTag));
}

void TestDecodeCost::stopsSoonPastTheLimit()
{
    // The walk ends at the limit: a small limit over large bytes is cheap.
    const QByteArray bytes(8 * 1024 * 1024, 'x');
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < 1000; ++i)
        QVERIFY(cost(bytes, 4096) > 4096);
    QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
}

QTEST_GUILESS_MAIN(TestDecodeCost)
#include "tst_decodecost.moc"
