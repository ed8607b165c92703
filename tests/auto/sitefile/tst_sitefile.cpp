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

    // Only id and name are needed; everything else has the wire's default.
    QVERIFY(file.parse(R"({"dvrs":[{"id":1,"name":"A"}],"streams":[{"id":1,"name":"s"}]})", "min.json"));
    QCOMPARE(file.data().streams(0).channels(), std::string());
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
