#include "SiteData.h"

#include "svc.pb.h"

#include <QtTest>

class TestSiteData : public QObject
{
    Q_OBJECT

private slots:
    void channels_data();
    void channels();
    void everyFieldLandsInItsRecord();
    void emptyMessageGivesNoRows();
};

void TestSiteData::channels_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QList<int>>("expected");

    QTest::newRow("strings") << R"(["2","5"])" << QList<int>{2, 5};
    QTest::newRow("numbers give 0") << "[2,5]" << QList<int>{0, 0};
    QTest::newRow("mixed") << R"(["1",2,"x",null,true,["3"],{"a":"4"}])" << QList<int>{1, 0, 0, 0, 0, 0, 0};
    QTest::newRow("negative") << R"(["-3"])" << QList<int>{-3};
    QTest::newRow("fraction") << R"(["1.5"])" << QList<int>{0};
    QTest::newRow("beyond 32 bits") << R"(["99999999999"])" << QList<int>{0};
    QTest::newRow("empty string") << R"([""])" << QList<int>{0};
    QTest::newRow("empty array") << "[]" << QList<int>{};
    QTest::newRow("object") << R"({"0":"1"})" << QList<int>{};
    QTest::newRow("bare string") << R"("1")" << QList<int>{};
    QTest::newRow("comma list") << "1,2" << QList<int>{};
    QTest::newRow("empty text") << "" << QList<int>{};
    QTest::newRow("broken JSON") << R"(["1","2")" << QList<int>{};
}

void TestSiteData::channels()
{
    QFETCH(QString, json);
    QFETCH(QList<int>, expected);
    QCOMPARE(SiteData::parseChannels(json), expected);
}

void TestSiteData::everyFieldLandsInItsRecord()
{
    SystemData data;
    data.add_services()->set_name("ignored");
    DVR *dvr = data.add_dvrs();
    dvr->set_id(3);
    dvr->set_name("Hall");
    dvr->set_ip("127.0.0.1");
    dvr->set_user("admin");
    dvr->set_password("pässword");
    Stream *stream = data.add_streams();
    stream->set_id(11);
    stream->set_name("cams");
    stream->set_dvr_id(3);
    stream->set_dvr_name("not read");
    stream->set_in_port(80);
    stream->set_out_port(8090);
    stream->set_channels(R"(["1","4"])");
    stream->set_type(32);
    IO *io = data.add_ios();
    io->set_id(7);
    io->set_name("Gate");
    io->set_dvr_id(3);
    io->set_port(81);
    io->set_state(2);
    io->set_enabled(true);
    io->set_events_enabled(false);
    Door *door = data.add_doors();
    door->set_id(21);
    door->set_name("Front");
    door->set_io_id(7);
    door->set_in_pin(1);
    door->set_out_pin(2);
    door->set_delay(5);
    door->set_nonc(1);

    const SiteData site = SiteData::fromMessage(data);
    QCOMPARE(site.rowCount(), 4);
    const DVRInfo &d = site.dvrs.at(0);
    QCOMPARE(d.id, 3);
    QCOMPARE(d.name, QStringLiteral("Hall"));
    QCOMPARE(d.ip, QStringLiteral("127.0.0.1"));
    QCOMPARE(d.user, QStringLiteral("admin"));
    QCOMPARE(d.pass, QStringLiteral("pässword"));
    const StreamInfo &s = site.streams.at(0);
    QCOMPARE(s.id, 11);
    QCOMPARE(s.name, QStringLiteral("cams"));
    QCOMPARE(s.dvrId, 3);
    QCOMPARE(s.inPort, 80);
    QCOMPARE(s.outPort, 8090);
    QCOMPARE(s.channels, (QList<int>{1, 4}));
    QCOMPARE(s.type, 32);  // stored as sent; decoded when read back
    QCOMPARE(s.profile, 0);
    const IOInfo &i = site.ios.at(0);
    QCOMPARE(i.id, 7);
    QCOMPARE(i.name, QStringLiteral("Gate"));
    QCOMPARE(i.dvrId, 3);
    QCOMPARE(i.port, 81);
    QCOMPARE(i.state, 2);
    QCOMPARE(i.enabled, true);
    QCOMPARE(i.eventsEnabled, false);
    const DoorInfo &o = site.doors.at(0);
    QCOMPARE(o.id, 21);
    QCOMPARE(o.name, QStringLiteral("Front"));
    QCOMPARE(o.ioId, 7);
    QCOMPARE(o.inPin, 1);
    QCOMPARE(o.outPin, 2);
    QCOMPARE(o.delay, 5);
    QCOMPARE(o.ncno, 1);
}

void TestSiteData::emptyMessageGivesNoRows()
{
    const SiteData site = SiteData::fromMessage(SystemData());
    QCOMPARE(site.rowCount(), 0);
}

QTEST_GUILESS_MAIN(TestSiteData)
#include "tst_sitedata.moc"
