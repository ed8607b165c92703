#include "ConfigFixture.h"
#include "RTSPProcessList.h"

#include <QDir>
#include <QTest>

namespace {

using ConfigFixture::stream;

DVRInfo dvr(int id, const QString &name, const QString &user = QStringLiteral("admin"),
            const QString &pass = QStringLiteral("secret"), const QString &ip = QStringLiteral("127.0.0.1"))
{
    DVRInfo d;
    d.id = id;
    d.name = name;
    d.ip = ip;
    d.user = user;
    d.pass = pass;
    return d;
}

using UrlPairs = QList<QPair<QString, QString>>;

} // namespace

class tst_RTSPUrls : public QObject
{
    Q_OBJECT

private slots:
    void url_data();
    void url();
    void eligibleTypes_data();
    void eligibleTypes();
    void displayName_data();
    void displayName();

    void typeOneStreamMakesOneProcess();
    void typeSixRepeatsUrlWithDistinctNames();
    void sharedOutPortAccumulates();
    void emptyChannelListGivesEntryWithoutUrls();
    void missingDvrGivesEmptyFields();
    void ineligibleStreamsGetNothing();
};

void tst_RTSPUrls::url_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("profile");
    QTest::addColumn<int>("channel");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("pass");
    QTest::addColumn<QString>("expected");

    const QString u = QStringLiteral("admin"), p = QStringLiteral("secret");
    // Type 1: Axis media, named stream profile, unknown profiles drop the fragment.
    QTest::newRow("1 quality") << 1 << 0 << 1 << u << p
                               << "rtsp://admin:secret@127.0.0.1:554/axis-media/media.amp?streamprofile=Quality&camera=1";
    QTest::newRow("1 balanced") << 1 << 1 << 1 << u << p
                                << "rtsp://admin:secret@127.0.0.1:554/axis-media/media.amp?streamprofile=Balanced&camera=1";
    QTest::newRow("1 bandwidth") << 1 << 2 << 3 << u << p
                                 << "rtsp://admin:secret@127.0.0.1:554/axis-media/media.amp?streamprofile=Bandwidth&camera=3";
    QTest::newRow("1 mobile") << 1 << 3 << 2 << u << p
                              << "rtsp://admin:secret@127.0.0.1:554/axis-media/media.amp?streamprofile=Mobile&camera=2";
    QTest::newRow("1 profile 7") << 1 << 7 << 1 << u << p
                                 << "rtsp://admin:secret@127.0.0.1:554/axis-media/media.amp?camera=1";
    QTest::newRow("1 profile -1") << 1 << -1 << 1 << u << p
                                  << "rtsp://admin:secret@127.0.0.1:554/axis-media/media.amp?camera=1";
    // Type 2: channel minus one, then the profile.
    QTest::newRow("2 ch1 p0") << 2 << 0 << 1 << u << p << "rtsp://admin:secret@127.0.0.1:554/00";
    QTest::newRow("2 ch12 p1") << 2 << 1 << 12 << u << p << "rtsp://admin:secret@127.0.0.1:554/111";
    QTest::newRow("2 ch0 p9") << 2 << 9 << 0 << u << p << "rtsp://admin:secret@127.0.0.1:554/-19";
    // Type 4: profile 1 is the sub stream, everything else main.
    QTest::newRow("4 p1") << 4 << 1 << 2 << u << p
                          << "rtsp://admin:secret@127.0.0.1:554/chID=2&streamType=sub&linkType=tcp";
    QTest::newRow("4 p0") << 4 << 0 << 2 << u << p
                          << "rtsp://admin:secret@127.0.0.1:554/chID=2&streamType=main&linkType=tcp";
    QTest::newRow("4 p2") << 4 << 2 << 5 << u << p
                          << "rtsp://admin:secret@127.0.0.1:554/chID=5&streamType=main&linkType=tcp";
    // Type 5: profile 1 gives subtype 0, every other profile subtype 1.
    QTest::newRow("5 p1") << 5 << 1 << 3 << u << p
                          << "rtsp://admin:secret@127.0.0.1:554/cam/realmonitor?channel=3&subtype=0";
    QTest::newRow("5 p0") << 5 << 0 << 3 << u << p
                          << "rtsp://admin:secret@127.0.0.1:554/cam/realmonitor?channel=3&subtype=1";
    QTest::newRow("5 p2") << 5 << 2 << 4 << u << p
                          << "rtsp://admin:secret@127.0.0.1:554/cam/realmonitor?channel=4&subtype=1";
    // Type 6: no channel in the URL; any non-zero profile is stream2.
    QTest::newRow("6 p0") << 6 << 0 << 1 << u << p << "rtsp://admin:secret@127.0.0.1:554/stream1";
    QTest::newRow("6 p1") << 6 << 1 << 7 << u << p << "rtsp://admin:secret@127.0.0.1:554/stream2";
    QTest::newRow("6 p3") << 6 << 3 << 2 << u << p << "rtsp://admin:secret@127.0.0.1:554/stream2";
    // Type 7: any non-zero profile is the minor stream.
    QTest::newRow("7 p0") << 7 << 0 << 4 << u << p << "rtsp://admin:secret@127.0.0.1:554/4/h264major";
    QTest::newRow("7 p1") << 7 << 1 << 4 << u << p << "rtsp://admin:secret@127.0.0.1:554/4/h264minor";
    QTest::newRow("7 p2") << 7 << 2 << 1 << u << p << "rtsp://admin:secret@127.0.0.1:554/1/h264minor";
    // No streamer, no URL.
    QTest::newRow("0") << 0 << 0 << 1 << u << p << "";
    QTest::newRow("3") << 3 << 1 << 1 << u << p << "";
    QTest::newRow("8") << 8 << 0 << 1 << u << p << "";
    QTest::newRow("-1") << -1 << 0 << 1 << u << p << "";
    // Credentials go in as they are: no escaping, and placeholders in them stay literal.
    QTest::newRow("placeholder in user") << 1 << 1 << 2 << "%5" << p
                                         << "rtsp://%5:secret@127.0.0.1:554/axis-media/media.amp?streamprofile=Balanced&camera=2";
    QTest::newRow("placeholders in pass") << 2 << 0 << 3 << u << "a%1%6b%4"
                                          << "rtsp://admin:a%1%6b%4@127.0.0.1:554/20";
    QTest::newRow("%% and %99") << 7 << 1 << 9 << "%%1" << "%99"
                                << "rtsp://%%1:%99@127.0.0.1:554/9/h264minor";
    QTest::newRow("reserved characters") << 5 << 0 << 1 << "us:er" << "p@ss/w$rd"
                                         << "rtsp://us:er:p@ss/w$rd@127.0.0.1:554/cam/realmonitor?channel=1&subtype=1";
    QTest::newRow("empty credentials") << 6 << 0 << 1 << "" << "" << "rtsp://:@127.0.0.1:554/stream1";
}

void tst_RTSPUrls::url()
{
    QFETCH(int, type);
    QFETCH(int, profile);
    QFETCH(int, channel);
    QFETCH(QString, user);
    QFETCH(QString, pass);
    QFETCH(QString, expected);
    const StreamInfo s = stream(1, QStringLiteral("Main"), 1, type, {channel}, 554, 8554, profile);
    QCOMPARE(RTSPProcessList::rtspUrl(s, dvr(1, QStringLiteral("Hall"), user, pass), channel), expected);
}

void tst_RTSPUrls::eligibleTypes_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("eligible");
    for (int type = -1; type <= 9; ++type)
        QTest::newRow(qPrintable(QString::number(type)))
            << type << (type == 1 || type == 2 || type == 4 || type == 5 || type == 6 || type == 7);
}

void tst_RTSPUrls::eligibleTypes()
{
    QFETCH(int, type);
    QFETCH(bool, eligible);
    QCOMPARE(RTSPProcessList::hasStreamer(type), eligible);
    const StreamInfo s = stream(1, QStringLiteral("S"), 1, type, {1}, 554, 8554);
    QMap<int, StreamInfo> streams{{1, s}};
    const auto processes = RTSPProcessList::build(streams, {{1, dvr(1, QStringLiteral("D"))}}, "/app", "tcp://x");
    QCOMPARE(processes.contains(QStringLiteral("8554")), eligible);
    QCOMPARE(RTSPProcessList::rtspUrl(s, dvr(1, "D"), 1).isEmpty(), !eligible);
}

void tst_RTSPUrls::displayName_data()
{
    QTest::addColumn<QString>("dvrName");
    QTest::addColumn<QString>("streamName");
    QTest::addColumn<int>("channel");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << "Hall" << "Front" << 1 << "Hall/Front/1";
    QTest::newRow("placeholders stay") << "%2%3" << "%1" << 12 << "%2%3/%1/12";
    QTest::newRow("empty") << "" << "" << 0 << "//0";
    QTest::newRow("unicode") << "Häll" << "Ñorth" << 3 << "Häll/Ñorth/3";
}

void tst_RTSPUrls::displayName()
{
    QFETCH(QString, dvrName);
    QFETCH(QString, streamName);
    QFETCH(int, channel);
    QFETCH(QString, expected);
    const StreamInfo s = stream(1, streamName, 1, 1, {channel}, 554, 8554);
    QCOMPARE(RTSPProcessList::displayName(s, dvr(1, dvrName), channel), expected);
}

void tst_RTSPUrls::typeOneStreamMakesOneProcess()
{
    const QMap<int, DVRInfo> dvrs{{3, dvr(3, QStringLiteral("Hall"), QStringLiteral("root"), QStringLiteral("pw"))}};
    const QMap<int, StreamInfo> streams{{10, stream(10, QStringLiteral("Front"), 3, 1, {1, 2}, 554, 8554, 1)}};
    const auto processes = RTSPProcessList::build(streams, dvrs, QStringLiteral("/opt/korva"), QStringLiteral("tcp://127.0.0.1:11223"));

    QCOMPARE(processes.keys(), QStringList{QStringLiteral("8554")});
    const ProcessInfo &p = processes.value(QStringLiteral("8554"));
    QCOMPARE(p.port, 8554);
    QCOMPARE(p.program, QDir::toNativeSeparators(QStringLiteral("/opt/korva/Cadmill.exe")));
    QCOMPARE(p.program, RTSPProcessList::streamerProgram(QStringLiteral("/opt/korva")));
    QCOMPARE(p.args, (QStringList{QStringLiteral("tcp://127.0.0.1:11223"), QStringLiteral("8554")}));
    QCOMPARE(p.urls, (UrlPairs{
        {"rtsp://root:pw@127.0.0.1:554/axis-media/media.amp?streamprofile=Balanced&camera=1", "Hall/Front/1"},
        {"rtsp://root:pw@127.0.0.1:554/axis-media/media.amp?streamprofile=Balanced&camera=2", "Hall/Front/2"},
    }));
}

void tst_RTSPUrls::typeSixRepeatsUrlWithDistinctNames()
{
    const QMap<int, DVRInfo> dvrs{{1, dvr(1, QStringLiteral("Yard"))}};
    const QMap<int, StreamInfo> streams{{1, stream(1, QStringLiteral("Cam"), 1, 6, {1, 2, 3}, 8000, 9000)}};
    const auto urls = RTSPProcessList::build(streams, dvrs, "/a", "e").value(QStringLiteral("9000")).urls;
    const QString url = QStringLiteral("rtsp://admin:secret@127.0.0.1:8000/stream1");
    QCOMPARE(urls, (UrlPairs{{url, "Yard/Cam/1"}, {url, "Yard/Cam/2"}, {url, "Yard/Cam/3"}}));
}

void tst_RTSPUrls::sharedOutPortAccumulates()
{
    const QMap<int, DVRInfo> dvrs{{1, dvr(1, QStringLiteral("A"))}, {2, dvr(2, QStringLiteral("B"), "u", "p")}};
    QMap<int, StreamInfo> streams;
    streams.insert(5, stream(5, QStringLiteral("S5"), 1, 7, {1}, 554, 8600));
    streams.insert(6, stream(6, QStringLiteral("S6"), 2, 4, {2, 3}, 555, 8600, 1));
    streams.insert(7, stream(7, QStringLiteral("S7"), 2, 5, {1}, 556, 8601));
    streams.insert(8, stream(8, QStringLiteral("S8"), 1, 0, {1}, 80, 8600));  // MJPEG: not a streamer's
    const auto processes = RTSPProcessList::build(streams, dvrs, "/a", "tcp://127.0.0.1:1");

    QCOMPARE(processes.size(), 2);
    const ProcessInfo shared = processes.value(QStringLiteral("8600"));
    QCOMPARE(shared.port, 8600);
    QCOMPARE(shared.args, (QStringList{"tcp://127.0.0.1:1", "8600"}));
    QCOMPARE(shared.urls, (UrlPairs{
        {"rtsp://admin:secret@127.0.0.1:554/1/h264major", "A/S5/1"},
        {"rtsp://u:p@127.0.0.1:555/chID=2&streamType=sub&linkType=tcp", "B/S6/2"},
        {"rtsp://u:p@127.0.0.1:555/chID=3&streamType=sub&linkType=tcp", "B/S6/3"},
    }));
    QCOMPARE(processes.value(QStringLiteral("8601")).urls.size(), 1);
}

void tst_RTSPUrls::emptyChannelListGivesEntryWithoutUrls()
{
    const QMap<int, StreamInfo> streams{{1, stream(1, QStringLiteral("S"), 1, 2, {}, 554, 8700)}};
    const auto processes = RTSPProcessList::build(streams, {{1, dvr(1, "D")}}, "/a", "e");
    QVERIFY(processes.contains(QStringLiteral("8700")));
    QVERIFY(processes.value(QStringLiteral("8700")).urls.isEmpty());
}

void tst_RTSPUrls::missingDvrGivesEmptyFields()
{
    const QMap<int, StreamInfo> streams{{1, stream(1, QStringLiteral("Lost"), 42, 5, {1}, 554, 8800, 1)}};
    const auto urls = RTSPProcessList::build(streams, {{1, dvr(1, "Other")}}, "/a", "e").value("8800").urls;
    QCOMPARE(urls, (UrlPairs{{"rtsp://:@:554/cam/realmonitor?channel=1&subtype=0", "/Lost/1"}}));
}

void tst_RTSPUrls::ineligibleStreamsGetNothing()
{
    QMap<int, StreamInfo> streams;
    streams.insert(1, stream(1, "M", 1, 0, {1}, 80, 8080));
    streams.insert(2, stream(2, "N", 1, 3, {1}, 80, 8081, 2));
    QVERIFY(RTSPProcessList::build(streams, {{1, dvr(1, "D")}}, "/a", "e").isEmpty());
}

QTEST_GUILESS_MAIN(tst_RTSPUrls)
#include "tst_rtspurls.moc"
