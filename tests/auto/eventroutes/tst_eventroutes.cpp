/*
 * Table-driven checks of the pure EventRoutes functions, with no server or Config involved.
 * classify maps the decoded path segments of a request to a Route, and to a board id for set-event
 * requests. readJson renders three int maps as the body of the read route. layoutList and
 * indexPage render the boards from hand-built DVRInfo and IOInfo maps as text and as HTML. Every
 * expected output is compared byte for byte, line breaks and escaping included, so any change to
 * formatting has to be made in these strings too.
 */
#include "EventRoutes.h"
#include "HtmlText.h"

#include <QtTest>

// Lets Route travel through QTest::addColumn and QFETCH; without it the data table for classify
// does not compile.
Q_DECLARE_METATYPE(EventRoutes::Route)

namespace {

// Only id and name are set; every other DVRInfo field stays default-constructed.
DVRInfo dvr(int id, const QString &name)
{
    DVRInfo d;
    d.id = id;
    d.name = name;
    return d;
}

// dvrId must match a key of the DVR map given to indexPage; a board whose dvrId matches no key is
// left out of the page.
IOInfo io(int id, const QString &name, int dvrId)
{
    IOInfo i;
    i.id = id;
    i.name = name;
    i.dvrId = dvrId;
    return i;
}

} // namespace

class TestEventRoutes : public QObject
{
    Q_OBJECT

private slots:
    void classify_data();
    void classify();
    void readJson_data();
    void readJson();
    void layoutList();
    void indexPage();
    void indexPageEscapesNames();
};

// The id column is -1 wherever no board id is expected. The known boards passed to classify are 1
// and 7, so "/8" is a valid number yet falls back to Index. Matching is case-sensitive for fixed
// words ("/Read", "/Metrics") and for extensions (".HTML"). Only html, png, js, css and jpg count
// as files, which is why ".jpeg" goes to Index.
void TestEventRoutes::classify_data()
{
    using R = EventRoutes::Route;
    QTest::addColumn<QString>("path");
    QTest::addColumn<R>("route");
    QTest::addColumn<int>("id");

    QTest::newRow("root") << "/" << R::Index << -1;
    QTest::newRow("favicon") << "/favicon.ico" << R::Index << -1;
    QTest::newRow("upper-case extension") << "/Hall/Gate.HTML" << R::Index << -1;
    QTest::newRow("page") << "/Hall/Gate.html" << R::StaticFile << -1;
    QTest::newRow("png") << "/images/a.png" << R::StaticFile << -1;
    QTest::newRow("js") << "/jquery-1.9.1.min.js" << R::StaticFile << -1;
    QTest::newRow("css") << "/a.css" << R::StaticFile << -1;
    QTest::newRow("jpg") << "/a.jpg" << R::StaticFile << -1;
    QTest::newRow("jpeg is not served") << "/a.jpeg" << R::Index << -1;
    // The route is picked from the extension alone; a ".." segment does not change it.
    QTest::newRow("traversal still takes the file route") << "/../settings.db.html" << R::StaticFile << -1;
    QTest::newRow("read") << "/read" << R::Read << -1;
    QTest::newRow("read with slash") << "/read/" << R::Index << -1;
    QTest::newRow("Read") << "/Read" << R::Index << -1;
    QTest::newRow("set event") << "/7" << R::SetEvent << 7;
    // Parsed as decimal, so the leading zeros of "007" give 7.
    QTest::newRow("set event, leading zero") << "/007" << R::SetEvent << 7;
    QTest::newRow("set event, trailing slash") << "/7/" << R::Index << -1;
    QTest::newRow("not a number") << "/x" << R::Index << -1;
    QTest::newRow("plus sign") << "/+7" << R::Index << -1;
    QTest::newRow("space") << "/ 7" << R::Index << -1;
    QTest::newRow("unknown board") << "/8" << R::Index << -1;
    // 4294967303 is 2^32 + 7; it must be refused as out of range, not wrapped round to board 7.
    QTest::newRow("overflow") << "/4294967303" << R::Index << -1;
    // An empty target gives the same single empty segment as "/", so it routes to Index.
    QTest::newRow("empty") << "" << R::Index << -1;
    QTest::newRow("metrics") << "/metrics" << R::Metrics << -1;
    QTest::newRow("metrics with slash") << "/metrics/" << R::Index << -1;
    QTest::newRow("Metrics") << "/Metrics" << R::Index << -1;
    QTest::newRow("status") << "/status" << R::Status << -1;
    QTest::newRow("status page file") << "/status.html" << R::StaticFile << -1;
    // Split first, decoded after: an escaped "/" is part of its segment.
    QTest::newRow("escaped digit") << "/%37" << R::SetEvent << 7;
    // Decoding "%2F7" gives one segment "/7", which is not a number, so it routes to Index.
    QTest::newRow("escaped slash before the id") << "/%2F7" << R::Index << -1;
    QTest::newRow("escaped slash in read") << "/read%2F" << R::Index << -1;
    QTest::newRow("page with an escaped slash") << "/Hall%2FGate.html" << R::StaticFile << -1;
}

// got starts at -1, so rows expecting -1 pass whether classify writes -1 or leaves it alone. The
// path goes through the same HtmlText::pathSegments decoding that the server applies.
void TestEventRoutes::classify()
{
    QFETCH(QString, path);
    QFETCH(EventRoutes::Route, route);
    QFETCH(int, id);
    int got = -1;
    QCOMPARE(EventRoutes::classify(HtmlText::pathSegments(QUrl(path, QUrl::TolerantMode)), {1, 7}, &got), route);
    QCOMPARE(got, id);
}

// Each object opens with "{\n", holds "\"key\": value" lines indented four spaces and joined by
// ",\n", and closes with "}\n". The three objects are joined by ", ". The second row shows that
// keys are ordered as text: QMap holds 2 before 10, yet "10" comes first.
void TestEventRoutes::readJson_data()
{
    using Map = QMap<int, int>;
    QTest::addColumn<Map>("inputs");
    QTest::addColumn<Map>("outputs");
    QTest::addColumn<Map>("states");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("empty") << Map{} << Map{} << Map{} << QByteArray("{\"inp\":{\n}\n, \"out\":{\n}\n, \"state\":{\n}\n}");
    QTest::newRow("keys in text order")
        << Map{{1, 1}, {2, 0}} << Map{{2, 1}, {10, 0}} << Map{{1, 0}}
        << QByteArray("{\"inp\":{\n    \"1\": 1,\n    \"2\": 0\n}\n, "
                      "\"out\":{\n    \"10\": 0,\n    \"2\": 1\n}\n, "
                      "\"state\":{\n    \"1\": 0\n}\n}");
}

void TestEventRoutes::readJson()
{
    using Map = QMap<int, int>;
    QFETCH(Map, inputs);
    QFETCH(Map, outputs);
    QFETCH(Map, states);
    QFETCH(QByteArray, body);
    QCOMPARE(EventRoutes::readJson(inputs, outputs, states), body);
}

// One CRLF-terminated "- id - name" line per board, in key order, with names HTML-escaped ("Door
// <b>" becomes "Door &lt;b&gt;"). An empty map yields only the heading line.
void TestEventRoutes::layoutList()
{
    const QMap<int, IOInfo> ios{{1, io(1, "Gate", 1)}, {7, io(7, "Door <b>", 1)}};
    QCOMPARE(EventRoutes::layoutList(ios), QByteArray("Available layouts:\r\n- 1 - Gate\r\n- 7 - Door &lt;b&gt;\r\n"));
    QCOMPARE(EventRoutes::layoutList({}), QByteArray("Available layouts:\r\n"));
}

// Boards are grouped by DVR in DVR key order, then by board key within a DVR, so Gate (3) and Door
// (5) come under Hall before Shed (4) under Yard. Lost has dvrId 9, which matches no DVR, so it is
// left out. The href adds ".html" but the link text does not.
void TestEventRoutes::indexPage()
{
    const QMap<int, DVRInfo> dvrs{{1, dvr(1, "Hall")}, {2, dvr(2, "Yard")}};
    const QMap<int, IOInfo> ios{{3, io(3, "Gate", 1)}, {4, io(4, "Shed", 2)}, {5, io(5, "Door", 1)},
                                {6, io(6, "Lost", 9)}};
    QCOMPARE(EventRoutes::indexPage(dvrs, ios),
             QByteArray("<!DOCTYPE html><html><head><title>Index</title><body><h1>List of Layouts:</h1><ol>"
                        "<li><a href=\"/Hall/Gate.html\">/Hall/Gate</a></li>"
                        "<li><a href=\"/Hall/Door.html\">/Hall/Door</a></li>"
                        "<li><a href=\"/Yard/Shed.html\">/Yard/Shed</a></li>"
                        "</ol></body></html>"));
    QCOMPARE(EventRoutes::indexPage({}, {}),
             QByteArray("<!DOCTYPE html><html><head><title>Index</title><body><h1>List of Layouts:</h1><ol></ol>"
                        "</body></html>"));
}

// Each name appears twice: percent-escaped as a URL segment in the href, and HTML-escaped in the
// link text. Non-ASCII letters become UTF-8 percent escapes in the href and decimal character
// references in the text.
void TestEventRoutes::indexPageEscapesNames()
{
    const QMap<int, DVRInfo> dvrs{{1, dvr(1, QString::fromUtf8("Main Hall"))}};
    const QMap<int, IOInfo> ios{{3, io(3, QString::fromUtf8("Gate\"><script>x</script>"), 1)},
                                {4, io(4, QString::fromUtf8("Въезд"), 1)}};
    QCOMPARE(EventRoutes::indexPage(dvrs, ios),
             QByteArray("<!DOCTYPE html><html><head><title>Index</title><body><h1>List of Layouts:</h1><ol>"
                        "<li><a href=\"/Main%20Hall/Gate%22%3E%3Cscript%3Ex%3C%2Fscript%3E.html\">"
                        "/Main Hall/Gate&quot;&gt;&lt;script&gt;x&lt;/script&gt;</a></li>"
                        "<li><a href=\"/Main%20Hall/%D0%92%D1%8A%D0%B5%D0%B7%D0%B4.html\">"
                        "/Main Hall/&#1042;&#1098;&#1077;&#1079;&#1076;</a></li>"
                        "</ol></body></html>"));
}

// A QCoreApplication is enough, since nothing here needs a GUI.
QTEST_GUILESS_MAIN(TestEventRoutes)
#include "tst_eventroutes.moc"
