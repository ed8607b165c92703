#include "SiteFile.h"

#include "JsonLineIndex.h"
#include "SiteData.h"

#include <QTemporaryDir>
#include <QtTest>

class TestSiteFile : public QObject
{
    Q_OBJECT

private slots:
    void exampleSiteLoads();
    void fieldsReachTheMessage();
    void badInput_data();
    void badInput();
    void eventPortIsTheServices();
    void unreadableFile();
    void lineIndex();
};

void TestSiteFile::exampleSiteLoads()
{
    SiteFile file;
    QVERIFY2(file.load(QStringLiteral(KORVA_SOURCE_DIR "/examples/site.json")), qPrintable(file.error()));
    const SystemData &data = file.data();
    QCOMPARE(data.dvrs_size(), 1);
    QCOMPARE(data.dvrs(0).ip(), std::string("127.0.0.1"));
    QCOMPARE(data.streams_size(), 2);
    QCOMPARE(data.ios_size(), 1);
    QCOMPARE(data.doors_size(), 2);
    // What the service makes of it: one MJPEG stream of two channels, one RTSP stream.
    const SiteData site = SiteData::fromMessage(data);
    QCOMPARE(site.streams.at(0).type, 0);
    QCOMPARE(site.streams.at(0).channels, (QList<int>{1, 2}));
    QCOMPARE(site.streams.at(1).type, 1);
}

void TestSiteFile::fieldsReachTheMessage()
{
    const QByteArray json = R"({
  "dvrs": [ { "id": 3, "name": "Hall", "ip": "127.0.0.1", "user": "u", "password": "p" } ],
  "streams": [ { "id": 4, "name": "s", "dvr_id": 3, "dvr_name": "Hall", "in_port": 80, "out_port": 8090,
                 "channels": [1, 12, -1], "type": 41 } ],
  "ios": [ { "id": 5, "name": "Gate", "dvr_id": 3, "dvr_name": "Hall", "port": 81, "state": 2,
             "enabled": true, "events_enabled": false } ],
  "doors": [ { "id": 6, "name": "Front", "io_id": 5, "io_name": "Gate", "in_pin": 1, "out_pin": 2,
               "delay": 7, "nonc": 1 } ]
})";
    SiteFile file;
    QVERIFY2(file.parse(json, QStringLiteral("site.json")), qPrintable(file.error()));
    const SystemData &d = file.data();
    QCOMPARE(d.dvrs(0).id(), 3);
    QCOMPARE(d.dvrs(0).password(), std::string("p"));
    QCOMPARE(d.streams(0).channels(), std::string(R"(["1","12","-1"])"));
    QCOMPARE(d.streams(0).type(), 41);
    QCOMPARE(d.streams(0).out_port(), 8090);
    QCOMPARE(d.ios(0).events_enabled(), false);
    QCOMPARE(d.ios(0).enabled(), true);
    QCOMPARE(d.ios(0).state(), 2);
    QCOMPARE(d.doors(0).nonc(), 1);
    QCOMPARE(d.doors(0).delay(), 7);
    QCOMPARE(SiteData::parseChannels(QString::fromStdString(d.streams(0).channels())), (QList<int>{1, 12, -1}));

    // DVRs and doors need only id and name, streams and IO boards also their
    // DVR and ports; everything else has the wire's default.
    QVERIFY2(file.parse(R"({"dvrs":[{"id":1,"name":"A"}],"streams":[{"id":1,"name":"s","dvr_id":1,"in_port":1,
                          "out_port":65535}],"ios":[{"id":1,"name":"G","dvr_id":1,"port":8087}],
                          "doors":[{"id":1,"name":"D"}]})", "min.json"),
             qPrintable(file.error()));
    QCOMPARE(file.data().streams(0).channels(), std::string());
    QCOMPARE(file.data().streams(0).type(), 0);
    QCOMPARE(file.data().ios(0).enabled(), false);
    QCOMPARE(file.data().doors(0).io_id(), 0);
    QVERIFY(file.parse("{}", QStringLiteral("empty.json")));
    QCOMPARE(file.data().dvrs_size(), 0);
}

void TestSiteFile::badInput_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("error");

    QTest::newRow("syntax") << QByteArray("{\n  \"dvrs\": [\n    { \"id\": 1, }\n  ]\n}")
                            << "site.json:3:17: invalid JSON: object is missing after a comma";
    QTest::newRow("empty file") << QByteArray() << "site.json:1:1: invalid JSON: illegal value";
    QTest::newRow("top-level list") << QByteArray("[]")
                                    << "site.json:1: expected an object with the lists dvrs, streams, ios and doors";
    QTest::newRow("unknown list") << QByteArray("{\n\"dvrs\": [],\n\"cameras\": []\n}")
                                  << "site.json:3: cameras: unknown field (known: doors, dvrs, ios, streams)";
    QTest::newRow("list is an object") << QByteArray("{\"ios\": {}}")
                                       << "site.json:1: ios: expected a list, got an object";
    QTest::newRow("record is a number") << QByteArray("{\"doors\": [\n 5\n]}")
                                        << "site.json:2: doors[0]: expected an object, got 5";
    QTest::newRow("id as text") << QByteArray("{\"dvrs\": [\n {\"id\": \"1\",\n  \"name\": \"A\"}]}")
                                << "site.json:2: dvrs[0].id: expected a whole number (32 bits), got \"1\"";
    QTest::newRow("fractional port")
        << QByteArray("{\"streams\": [{\"id\": 1, \"name\": \"s\",\n \"in_port\": 80.5}]}")
        << "site.json:2: streams[0].in_port: expected a whole number (32 bits), got 80.5";
    QTest::newRow("id beyond 32 bits") << QByteArray("{\"ios\": [{\"id\": 4294967296, \"name\": \"A\"}]}")
                                       << "site.json:1: ios[0].id: expected a whole number (32 bits), got 4294967296";
    QTest::newRow("missing id") << QByteArray("{\"dvrs\": [\n{\"id\": 1, \"name\": \"A\"},\n{\"name\": \"B\"}]}")
                                << "site.json:3: dvrs[1].id: missing";
    QTest::newRow("missing name") << QByteArray("{\"doors\": [\n{\"id\": 1}]}")
                                  << "site.json:2: doors[0].name: missing";
    QTest::newRow("name as number") << QByteArray("{\"dvrs\": [{\"id\": 1, \"name\": 5}]}")
                                    << "site.json:1: dvrs[0].name: expected a string, got 5";
    QTest::newRow("flag as number") << QByteArray("{\"ios\": [{\"id\": 1, \"name\": \"G\",\n\"enabled\": 1}]}")
                                    << "site.json:2: ios[0].enabled: expected true or false, got 1";
    QTest::newRow("channels as text")
        << QByteArray("{\"streams\": [{\"id\": 1, \"name\": \"s\",\n\"channels\": \"1,2\"}]}")
        << "site.json:2: streams[0].channels: expected a list of channel numbers, got \"1,2\"";
    QTest::newRow("channel as text")
        << QByteArray("{\"streams\": [{\"id\": 1, \"name\": \"s\", \"channels\": [\n1,\n\"2\"]}]}")
        << "site.json:3: streams[0].channels[1]: expected a whole number (32 bits), got \"2\"";
    QTest::newRow("misspelt field") << QByteArray("{\"dvrs\": [{\"id\": 1, \"name\": \"A\",\n\"pass\": \"x\"}]}")
                                    << "site.json:2: dvrs[0].pass: unknown field (known: id, ip, name, password, user)";
    QTest::newRow("first problem in text order")
        << QByteArray("{\"doors\": [{\"id\": 1, \"name\": \"A\",\n\"zz\": 1,\n\"delay\": \"x\"}]}")
        << "site.json:2: doors[0].zz: unknown field (known: delay, id, in_pin, io_id, io_name, name, nonc, out_pin)";
    QTest::newRow("id used twice") << QByteArray("{\"ios\": [\n{\"id\": 1, \"name\": \"A\"},\n{\"id\": 1, \"name\": \"B\"}]}")
                                   << "site.json:3: ios[1].id: id 1 used twice";
    QTest::newRow("null") << QByteArray("{\"dvrs\": [{\"id\": 1, \"name\": null}]}")
                          << "site.json:1: dvrs[0].name: expected a string, got null";

    // Records that name what the file does not hold, and ports no socket
    // can have. Line 2 holds DVR 1 "Hall"; the record under test is on line 3.
    const auto withHall = [](const char *lists) {
        return QByteArray("{\"dvrs\": [\n{\"id\": 1, \"name\": \"Hall\"}],\n") + lists + "}";
    };
    const char *streamFields = "\"id\": 1, \"name\": \"s\"";
    const auto aStream = [&](const char *fields) {
        return withHall(QByteArray("\"streams\": [{") + streamFields + ", " + fields + "}]");
    };
    const auto anIo = [&](const char *fields) {
        return withHall(QByteArray("\"ios\": [{\"id\": 1, \"name\": \"Gate\", ") + fields + "}]");
    };
    QTest::newRow("stream of a DVR not in the file")
        << aStream("\"dvr_id\": 2, \"in_port\": 80, \"out_port\": 8090")
        << "site.json:3: streams[0].dvr_id: no DVR with id 2 in dvrs";
    QTest::newRow("stream without a DVR") << aStream("\"in_port\": 80, \"out_port\": 8090")
                                          << "site.json:3: streams[0].dvr_id: missing";
    QTest::newRow("stream naming another DVR")
        << aStream("\"dvr_id\": 1, \"dvr_name\": \"Yard\", \"in_port\": 80, \"out_port\": 8090")
        << "site.json:3: streams[0].dvr_name: \"Yard\" is not the name of DVR 1 (\"Hall\")";
    QTest::newRow("stream of a file without DVRs")
        << QByteArray("{\"streams\": [\n{\"id\": 1, \"name\": \"s\", \"dvr_id\": 1}]}")
        << "site.json:2: streams[0].dvr_id: no DVR with id 1 in dvrs";
    QTest::newRow("in_port 0") << aStream("\"dvr_id\": 1, \"in_port\": 0, \"out_port\": 8090")
                               << "site.json:3: streams[0].in_port: port 0 outside 1-65535";
    QTest::newRow("in_port missing") << aStream("\"dvr_id\": 1, \"out_port\": 8090")
                                     << "site.json:3: streams[0].in_port: missing";
    QTest::newRow("out_port 65536") << aStream("\"dvr_id\": 1, \"in_port\": 80, \"out_port\": 65536")
                                    << "site.json:3: streams[0].out_port: port 65536 outside 1-65535";
    QTest::newRow("out_port negative") << aStream("\"dvr_id\": 1, \"in_port\": 80, \"out_port\": -8090")
                                       << "site.json:3: streams[0].out_port: port -8090 outside 1-65535";
    QTest::newRow("out_port is the events port")
        << aStream("\"dvr_id\": 1, \"in_port\": 80, \"out_port\": 8087")
        << "site.json:3: streams[0].out_port: port 8087 is the service's events port (eventPort)";
    QTest::newRow("second stream's problem")
        << withHall("\"streams\": [{\"id\": 1, \"name\": \"a\", \"dvr_id\": 1, \"in_port\": 80, \"out_port\": 8090},\n"
                    "{\"id\": 2, \"name\": \"b\", \"dvr_id\": 1, \"in_port\": 80,\n\"out_port\": 70000}]")
        << "site.json:5: streams[1].out_port: port 70000 outside 1-65535";
    QTest::newRow("IO board of a DVR not in the file") << anIo("\"dvr_id\": 7, \"port\": 80")
                                                        << "site.json:3: ios[0].dvr_id: no DVR with id 7 in dvrs";
    QTest::newRow("IO board without a DVR") << anIo("\"port\": 80") << "site.json:3: ios[0].dvr_id: missing";
    QTest::newRow("IO board naming another DVR") << anIo("\"dvr_id\": 1, \"dvr_name\": \"hall\", \"port\": 80")
                                                  << "site.json:3: ios[0].dvr_name: \"hall\" is not the name of DVR 1 (\"Hall\")";
    QTest::newRow("IO port 0") << anIo("\"dvr_id\": 1, \"port\": 0") << "site.json:3: ios[0].port: port 0 outside 1-65535";
    QTest::newRow("IO port missing") << anIo("\"dvr_id\": 1") << "site.json:3: ios[0].port: missing";
}

void TestSiteFile::badInput()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, error);
    SiteFile file;
    QVERIFY(!file.parse(json, QStringLiteral("site.json")));
    QCOMPARE(file.error(), error);
    QCOMPARE(file.data().dvrs_size() + file.data().streams_size() + file.data().ios_size()
                 + file.data().doors_size(),
             0);
}

void TestSiteFile::eventPortIsTheServices()
{
    const QByteArray json = R"({"dvrs": [{"id": 1, "name": "Hall"}],
"streams": [{"id": 1, "name": "s", "dvr_id": 1, "in_port": 80, "out_port": 8087},
{"id": 2, "name": "t", "dvr_id": 1, "in_port": 80,
 "out_port": 9000}]})";
    SiteFile file;
    file.setEventPort(9100);
    QVERIFY2(file.parse(json, QStringLiteral("site.json")), qPrintable(file.error()));
    file.setEventPort(9000);
    QVERIFY(!file.parse(json, QStringLiteral("site.json")));
    QCOMPARE(file.error(), QStringLiteral("site.json:4: streams[1].out_port: port 9000 is the service's events port (eventPort)"));
}

void TestSiteFile::unreadableFile()
{
    QTemporaryDir dir;
    SiteFile file;
    const QString path = dir.filePath(QStringLiteral("missing.json"));
    QVERIFY(!file.load(path));
    QVERIFY(file.error().startsWith(path + QStringLiteral(": can't read the file: ")));
}

void TestSiteFile::lineIndex()
{
    const QByteArray json = "{\n \"a\": [\n  1,\n  {\"b\\\"c\": \"x\\\\\"},\n  []\n ],\n \"d\": {}\n}";
    const JsonLineIndex index(json);
    QCOMPARE(index.line(QString()), 1);
    QCOMPARE(index.line(QStringLiteral("a")), 2);
    QCOMPARE(index.line(QStringLiteral("a[0]")), 3);
    QCOMPARE(index.line(QStringLiteral("a[1]")), 4);
    QCOMPARE(index.line(QStringLiteral("a[1].b\"c")), 4);
    QCOMPARE(index.line(QStringLiteral("a[2]")), 5);
    QCOMPARE(index.line(QStringLiteral("d")), 7);
    QCOMPARE(index.line(QStringLiteral("nowhere")), 0);
    QCOMPARE(JsonLineIndex::lineAt(json, 0), 1);
    QCOMPARE(JsonLineIndex::columnAt(json, 3), 2);
}

QTEST_GUILESS_MAIN(TestSiteFile)
#include "tst_sitefile.moc"
