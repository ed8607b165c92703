/*
 * Tests the DVR video browser. VideoPath::fromUrl splits a URL path into DVR, stream and channel
 * segments, and VideoRoute::resolve turns that into an index page or a stream key. VideoIndexPage
 * writes the HTML lists, SnapshotUrl builds the upstream image URL, and MjpegFormat frames the
 * outgoing MJPEG stream. init reloads the ordinary site before every slot, because some slots
 * replace the configuration with setConfig. The escaping slots follow each generated link back
 * through fromUrl and resolve, so they check that links and parsing agree.
 */
#include "Config.h"
#include "ConfigFixture.h"
#include "MjpegFormat.h"
#include "SnapshotUrl.h"
#include "VideoIndexPage.h"
#include "VideoPath.h"
#include "VideoRoute.h"

#include <QRegularExpression>
#include <QUrl>
#include <QtTest>

// Needed so VideoRoute::Kind can be a test data column.
Q_DECLARE_METATYPE(VideoRoute::Kind)

namespace {

using ConfigFixture::setConfig;

// Streams of DVRs answering on port 8080; only snapshot URLs show the port.
StreamInfo stream(int id, const QString &name, int dvrId, int type, const QList<int> &channels, int profile = 0)
{
    return ConfigFixture::stream(id, name, dvrId, type, channels, 8080, 8090, profile);
}

// Two DVRs with ordinary names; stream ids are not in name order, and the
// load order (Lobby, Entrance, Gate) is what the stream list follows.
void ordinarySite()
{
    // Type 0 is VPON mjpg, 1 AXIS rtsp, 2 IPCam, 3 AXIS Mjpg, and 5 is unknown; only types 0 and 3
    // route to a stream. Gate uses profile 2.
    setConfig({{1, "Hall", "127.0.0.1", "admin", "secret"}, {2, "Yard", "127.0.0.1", "", ""},
               {3, "Front Door", "127.0.0.1", "", ""}},
              {stream(10, "Lobby", 1, 0, {1, 2}), stream(11, "Entrance", 1, 1, {3}),
               stream(12, "Gate", 1, 3, {1}, 2), stream(20, "Back", 2, 0, {4}), stream(21, "Cam", 2, 2, {1}),
               stream(22, "Odd", 2, 5, {1}), stream(30, "Cam 1", 3, 0, {1})});
}

// Wraps the DVR and stream lists; channel lists are compared without it.
const QString Frame = QStringLiteral("<!DOCTYPE html><html><head><title>DVRs</title><body>%1</body></html>");

} // namespace

class TestVideoRouter : public QObject
{
    Q_OBJECT

private slots:
    void init() { ordinarySite(); }

    void parsesPaths_data();
    void parsesPaths();
    void routes_data();
    void routes();
    void typeNames();
    void hostileNamesAreEscaped();
    void hostileLinksLeadOneLevelDown_data();
    void hostileLinksLeadOneLevelDown();
    void placeholdersInNamesStayAsTheyAre();
    void snapshotUrls_data();
    void snapshotUrls();
    void mjpegWireForm();
};

void TestVideoRouter::parsesPaths_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("dvr");
    QTest::addColumn<bool>("hasStream");
    QTest::addColumn<int>("stream");
    QTest::addColumn<bool>("hasChannel");
    QTest::addColumn<int>("channel");

    // A dvr of 0 means no DVR was found. hasStream and hasChannel record whether a segment was
    // present at all, even an empty one.
    QTest::newRow("root") << "/" << 0 << false << 0 << false << 0;
    QTest::newRow("empty") << "" << 0 << false << 0 << false << 0;
    QTest::newRow("unknown first segment") << "/Nowhere" << 0 << false << 0 << false << 0;
    // With an unknown DVR the stream name cannot be looked up, so stream is 0, but the channel
    // still parses to 1.
    QTest::newRow("unknown first, more segments") << "/Nowhere/Lobby/1" << 0 << true << 0 << true << 1;
    QTest::newRow("dvr name") << "/Hall" << 1 << false << 0 << false << 0;
    // The trailing slash counts as an empty stream segment: hasStream is true and stream is 0.
    QTest::newRow("dvr name, trailing slash") << "/Hall/" << 1 << true << 0 << false << 0;
    QTest::newRow("stream name") << "/Hall/Lobby" << 1 << true << 10 << false << 0;
    QTest::newRow("stream name, trailing slash") << "/Hall/Lobby/" << 1 << true << 10 << true << 0;
    QTest::newRow("channel") << "/Hall/Lobby/2" << 1 << true << 10 << true << 2;
    QTest::newRow("further segments ignored") << "/Hall/Lobby/2/x/y" << 1 << true << 10 << true << 2;
    QTest::newRow("numeric ids") << "/1/10/1" << 1 << true << 10 << true << 1;
    QTest::newRow("numeric dvr, named stream") << "/2/Back/4" << 2 << true << 20 << true << 4;
    // A channel that is not a number gives 0 while still counting as present.
    QTest::newRow("channel not a number") << "/Hall/Lobby/one" << 1 << true << 10 << true << 0;
    // Names are matched case-sensitively, for DVRs and streams alike.
    QTest::newRow("dvr name in other case") << "/hall/Lobby/1" << 0 << true << 0 << true << 1;
    QTest::newRow("stream name in other case") << "/Hall/lobby/1" << 1 << true << 0 << true << 1;
    // A stream name is looked up only among its own DVR's streams, and Lobby belongs to Hall.
    QTest::newRow("stream of another dvr") << "/Yard/Lobby/1" << 2 << true << 0 << true << 1;
    QTest::newRow("percent-encoded names") << "/Front%20Door/Cam%201/1" << 3 << true << 30 << true << 1;
    QTest::newRow("percent-encoded letters") << "/%48all/%4Cobby/%32" << 1 << true << 10 << true << 2;
    // Split first, then decoded: an escaped "/" stays inside its segment.
    QTest::newRow("escaped slash") << "/Hall%2FLobby/1" << 0 << true << 1 << false << 0;
    QTest::newRow("escaped slash as the stream") << "/Hall/%2F/1" << 1 << true << 0 << true << 1;
}

void TestVideoRouter::parsesPaths()
{
    QFETCH(QString, url);
    // TolerantMode is what lets the raw test strings with escapes be accepted as URLs.
    const VideoPath path = VideoPath::fromUrl(QUrl(url, QUrl::TolerantMode), Config::instance());
    QTEST(path.dvrId, "dvr");
    QTEST(path.hasStream, "hasStream");
    QTEST(path.streamId, "stream");
    QTEST(path.hasChannel, "hasChannel");
    QTEST(path.channel, "channel");
}

void TestVideoRouter::routes_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<VideoRoute::Kind>("kind");
    QTest::addColumn<QString>("page");
    QTest::addColumn<int>("dvr");
    QTest::addColumn<int>("stream");
    QTest::addColumn<int>("channel");

    // Links percent-encode each name, for example Front Door as Front%20Door, while the link text
    // stays as it is.
    const QString dvrs = Frame.arg(
        "<h1>List of available DVRs:</h1><ol><li><a href=\"/Hall\">Hall</a></li><li><a href=\"/Yard\">Yard</a></li>"
        "<li><a href=\"/Front%20Door\">Front Door</a></li></ol>");
    // The streams follow the load order and each shows its type name in parentheses.
    const QString hallStreams = Frame.arg(
        "<h1>List of available Streams in Hall:</h1><ol><li><a href=\"/Hall/Lobby\">Lobby (VPON mjpg)</a></li>"
        "<li><a href=\"/Hall/Entrance\">Entrance (AXIS rtsp)</a></li><li><a href=\"/Hall/Gate\">Gate (AXIS Mjpg)</a>"
        "</li></ol>");
    const QString lobbyChannels = QStringLiteral(
        "<h1>List of Channels in Lobby:</h1><ol><li><a href=\"/Hall/Lobby/1\">1</a></li>"
        "<li><a href=\"/Hall/Lobby/2\">2</a></li></ol>");
    const QString notMjpeg = QStringLiteral("Not a mjpg stream!");
    const auto page = VideoRoute::Page;
    const auto streamKind = VideoRoute::Stream;

    QTest::newRow("root") << "/" << page << dvrs << 0 << 0 << 0;
    // A path that resolves no further than its known prefix gets that level's list; an unknown DVR
    // therefore gets the DVR list.
    QTest::newRow("unknown dvr") << "/Nowhere/Lobby/1" << page << dvrs << 0 << 0 << 0;
    QTest::newRow("dvr in other case") << "/HALL" << page << dvrs << 0 << 0 << 0;
    QTest::newRow("no dvr with the number") << "/9/10/1" << page << dvrs << 0 << 0 << 0;
    QTest::newRow("dvr") << "/Hall" << page << hallStreams << 0 << 0 << 0;
    QTest::newRow("dvr, trailing slash") << "/Hall/" << page << hallStreams << 0 << 0 << 0;
    QTest::newRow("dvr by id") << "/1" << page << hallStreams << 0 << 0 << 0;
    QTest::newRow("unknown stream") << "/Hall/Nothing/1" << page << hallStreams << 0 << 0 << 0;
    // Stream 20 exists but belongs to Yard, so Hall's stream list is served.
    QTest::newRow("stream of another dvr by id") << "/Hall/20/4" << page << hallStreams << 0 << 0 << 0;
    // Any type other than 0 or 3 gets the "Not a mjpg stream!" text, with or without a channel.
    QTest::newRow("rtsp stream") << "/Hall/Entrance" << page << notMjpeg << 0 << 0 << 0;
    QTest::newRow("rtsp stream with channel") << "/Hall/Entrance/3" << page << notMjpeg << 0 << 0 << 0;
    QTest::newRow("ipcam stream") << "/Yard/Cam/1" << page << notMjpeg << 0 << 0 << 0;
    QTest::newRow("unknown type") << "/Yard/Odd/1" << page << notMjpeg << 0 << 0 << 0;
    QTest::newRow("no channel part") << "/Hall/Lobby" << page << lobbyChannels << 0 << 0 << 0;
    QTest::newRow("empty channel part") << "/Hall/Lobby/" << page << lobbyChannels << 0 << 0 << 0;
    // Lobby has channels 1 and 2 only, so channel 3 falls back to its channel list.
    QTest::newRow("channel it does not have") << "/Hall/Lobby/3" << page << lobbyChannels << 0 << 0 << 0;
    // Only Stream routes carry a key; routes checks dvr, stream and channel for those rows alone.
    QTest::newRow("channel by number, names") << "/Hall/Lobby/2" << streamKind << QString() << 1 << 10 << 2;
    QTest::newRow("numeric path") << "/1/10/1" << streamKind << QString() << 1 << 10 << 1;
    QTest::newRow("form B stream") << "/Hall/Gate/1" << streamKind << QString() << 1 << 12 << 1;
    QTest::newRow("encoded names") << "/Front%20Door/Cam%201/1" << streamKind << QString() << 3 << 30 << 1;
}

void TestVideoRouter::routes()
{
    QFETCH(QString, url);
    QFETCH(VideoRoute::Kind, kind);
    QFETCH(QString, page);
    const Config &config = Config::instance();
    const VideoRoute route = VideoRoute::resolve(VideoPath::fromUrl(QUrl(url, QUrl::TolerantMode), config), config);
    QCOMPARE(route.kind, kind);
    QCOMPARE(route.page, page);
    if (kind == VideoRoute::Stream) {
        QTEST(route.key.dvr, "dvr");
        QTEST(route.key.stream, "stream");
        QTEST(route.key.channel, "channel");
    }
}

void TestVideoRouter::typeNames()
{
    QCOMPARE(VideoIndexPage::typeName(0), QStringLiteral("VPON mjpg"));
    QCOMPARE(VideoIndexPage::typeName(1), QStringLiteral("AXIS rtsp"));
    QCOMPARE(VideoIndexPage::typeName(2), QStringLiteral("IPCam"));
    QCOMPARE(VideoIndexPage::typeName(3), QStringLiteral("AXIS Mjpg"));
    // Every number outside 0 to 3 gives the same unknown name.
    for (int type : {-1, 4, 5, 6, 7, 100})
        QCOMPARE(VideoIndexPage::typeName(type), QStringLiteral("UNKNOW stream"));
}

void TestVideoRouter::hostileNamesAreEscaped()
{
    setConfig({{1, "<script>x</script>&\"'", "127.0.0.1", "", ""}},
              {stream(5, "a\"><img src=x onerror=y>", 1, 0, {1})});
    const Config &config = Config::instance();

    const QString dvrs = VideoIndexPage::dvrList(config);
    // The href percent-encodes the name (< as %3C, / as %2F, quotes as %22 and %27), while the
    // visible text is HTML-escaped, with the single quote as &#39;.
    QCOMPARE(dvrs, Frame.arg("<h1>List of available DVRs:</h1><ol>"
                             "<li><a href=\"/%3Cscript%3Ex%3C%2Fscript%3E%26%22%27\">"
                             "&lt;script&gt;x&lt;/script&gt;&amp;&quot;&#39;</a></li></ol>"));

    const QString streams = VideoIndexPage::streamList(config, config.dvrs.value(1));
    QCOMPARE(streams, Frame.arg("<h1>List of available Streams in &lt;script&gt;x&lt;/script&gt;&amp;&quot;&#39;:</h1>"
                                "<ol><li><a href=\"/%3Cscript%3Ex%3C%2Fscript%3E%26%22%27/"
                                "a%22%3E%3Cimg%20src%3Dx%20onerror%3Dy%3E\">"
                                "a&quot;&gt;&lt;img src=x onerror=y&gt; (VPON mjpg)</a></li></ol>"));

    const QString channels = VideoIndexPage::channelList(config.dvrs.value(1), config.streams.value(5));
    QCOMPARE(channels, QStringLiteral("<h1>List of Channels in a&quot;&gt;&lt;img src=x onerror=y&gt;:</h1><ol>"
                                      "<li><a href=\"/%3Cscript%3Ex%3C%2Fscript%3E%26%22%27/"
                                      "a%22%3E%3Cimg%20src%3Dx%20onerror%3Dy%3E/1\">1</a></li></ol>"));

    // Whatever the names, the only tags are the page's own.
    const QRegularExpression tag(QStringLiteral("<(/?)([a-zA-Z0-9!]+)"));
    // Any tag name outside the page's own set fails the test and prints the offending name.
    for (const QString &html : {dvrs, streams, channels}) {
        auto it = tag.globalMatch(html);
        while (it.hasNext()) {
            const QString name = it.next().captured(2).toLower();
            QVERIFY2(QStringList({"!doctype", "html", "head", "title", "body", "h1", "ol", "li", "a"}).contains(name),
                     qPrintable(name));
        }
    }
}

void TestVideoRouter::hostileLinksLeadOneLevelDown_data()
{
    QTest::addColumn<QString>("dvrName");
    QTest::addColumn<QString>("streamName");
    QTest::newRow("spaces, quotes, ampersands, umlauts") << QStringLiteral("Ga & \"Tür\" <1>")
                                                         << QStringLiteral("Kamera #1 ?x=1");
    // Linked as %2F: the path is split before its segments are decoded.
    QTest::newRow("slashes") << QStringLiteral("Site 1/Hall") << QStringLiteral("Lobby/East");
    // Names made only of slashes must still survive the trip as %2F.
    QTest::newRow("slashes only") << QStringLiteral("/") << QStringLiteral("//");
}

void TestVideoRouter::hostileLinksLeadOneLevelDown()
{
    // Whatever the names: each link of a page, followed, reaches the next
    // level.
    QFETCH(QString, dvrName);
    QFETCH(QString, streamName);
    // A type 3 stream with channels 2 and 5, so every channel link must lead to a stream.
    setConfig({{4, dvrName, "127.0.0.1", "", ""}}, {stream(6, streamName, 4, 3, {2, 5})});
    const Config &config = Config::instance();
    const QRegularExpression href(QStringLiteral("href=\"([^\"]*)\""));

    const QString dvrs = VideoIndexPage::dvrList(config);
    // The only DVR gives the first and only href on the list page.
    const QString dvrLink = href.match(dvrs).captured(1);
    QVERIFY(!dvrLink.isEmpty());
    VideoRoute route = VideoRoute::resolve(VideoPath::fromUrl(QUrl(dvrLink), config), config);
    QCOMPARE(route.page, VideoIndexPage::streamList(config, config.dvrs.value(4)));

    const QString streamLink = href.match(route.page).captured(1);
    route = VideoRoute::resolve(VideoPath::fromUrl(QUrl(streamLink), config), config);
    QCOMPARE(route.page, VideoIndexPage::channelList(config.dvrs.value(4), config.streams.value(6)));

    auto it = href.globalMatch(route.page);
    QList<int> opened;
    while (it.hasNext()) {
        const VideoRoute channel =
            VideoRoute::resolve(VideoPath::fromUrl(QUrl(it.next().captured(1)), config), config);
        QCOMPARE(channel.kind, VideoRoute::Stream);
        QCOMPARE(channel.key.dvr, 4);
        QCOMPARE(channel.key.stream, 6);
        opened.append(channel.key.channel);
    }
    // The channel links follow the stream's channel order.
    QCOMPARE(opened, QList<int>({2, 5}));
}

void TestVideoRouter::placeholdersInNamesStayAsTheyAre()
{
    // Names holding %1, %2 and %3 must come out literally; in the href each % is encoded as %25.
    setConfig({{1, "%1%2", "127.0.0.1", "", ""}}, {stream(2, "%3", 1, 0, {1})});
    const Config &config = Config::instance();
    QCOMPARE(VideoIndexPage::streamList(config, config.dvrs.value(1)),
             Frame.arg("<h1>List of available Streams in %1%2:</h1><ol><li><a href=\"/%251%252/%253\">%3 (VPON mjpg)"
                       "</a></li></ol>"));
}

void TestVideoRouter::snapshotUrls_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("profile");
    QTest::addColumn<int>("channel");
    QTest::addColumn<QString>("url");

    // Form A numbers snapshots from 0, so channel 1 gives snapshot0.jpg and channel 16 gives
    // snapshot15.jpg.
    QTest::newRow("form A, channel 1") << 0 << 0 << 1 << "http://127.0.0.1:8080/snapshot0.jpg";
    QTest::newRow("form A, channel 2") << 0 << 0 << 2 << "http://127.0.0.1:8080/snapshot1.jpg";
    QTest::newRow("form A, channel 16") << 0 << 0 << 16 << "http://127.0.0.1:8080/snapshot15.jpg";
    // Form B puts the channel itself into camera=.
    const QString b = QStringLiteral("http://127.0.0.1:8080/axis-cgi/jpg/image.cgi?camera=");
    // Profiles 0 to 3 map to Quality, Balanced, Bandwidth and Mobile; any other profile leaves
    // streamprofile out.
    QTest::newRow("form B, Quality") << 3 << 0 << 1 << b + "1&streamprofile=Quality";
    QTest::newRow("form B, Balanced") << 3 << 1 << 3 << b + "3&streamprofile=Balanced";
    QTest::newRow("form B, Bandwidth") << 3 << 2 << 1 << b + "1&streamprofile=Bandwidth";
    QTest::newRow("form B, Mobile") << 3 << 3 << 2 << b + "2&streamprofile=Mobile";
    QTest::newRow("form B, profile 7") << 3 << 7 << 1 << b + "1";
    QTest::newRow("form B, profile 4") << 3 << 4 << 1 << b + "1";
    QTest::newRow("form B, negative profile") << 3 << -1 << 1 << b + "1";
    // Types 1 and 2 have no snapshot form and give an empty string.
    QTest::newRow("rtsp stream") << 1 << 0 << 1 << QString();
    QTest::newRow("ipcam stream") << 2 << 0 << 1 << QString();
}

void TestVideoRouter::snapshotUrls()
{
    QFETCH(int, type);
    QFETCH(int, profile);
    QFETCH(int, channel);
    // The DVR has credentials, yet the expected URLs carry none.
    const DVRInfo dvr{1, "Hall", "127.0.0.1", "admin", "secret"};
    const StreamInfo s = stream(1, "Lobby", 1, type, {channel}, profile);
    QTEST(SnapshotUrl::build(dvr, s, channel), "url");
}

void TestVideoRouter::mjpegWireForm()
{
    const QByteArray header = MjpegFormat::streamHeader();
    QCOMPARE(header.size(), 132);
    QCOMPARE(header, QByteArray("HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nConnection: keep-alive\r\n"
                                "Content-type: multipart/x-mixed-replace; boundary=endofsection\r\n\r\n"));

    QCOMPARE(MjpegFormat::frame("abc"),
             QByteArray("--endofsection\r\nContent-type: image/jpeg\r\nContent-Length: 3\r\n\r\nabc\r\n"));
    // The image size plus 64 plus its number of digits.
    QCOMPARE(MjpegFormat::frame(QByteArray()).size(), 0 + 64 + 1);
    // The 64 bytes come from the boundary line (16), the Content-type line (26), "Content-Length:
    // " (16), the blank line ending the headers (4) and the closing line end (2). 12345 has 5
    // digits, giving 12414.
    QCOMPARE(MjpegFormat::frame(QByteArray(12345, 'x')).size(), 12345 + 64 + 5);
    // An empty image still gets its closing line end after the blank line.
    QCOMPARE(MjpegFormat::frame(QByteArray()),
             QByteArray("--endofsection\r\nContent-type: image/jpeg\r\nContent-Length: 0\r\n\r\n\r\n"));
}

QTEST_GUILESS_MAIN(TestVideoRouter)
#include "tst_videorouter.moc"
