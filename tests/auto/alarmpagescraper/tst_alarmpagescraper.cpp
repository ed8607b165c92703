#include "AlarmPageScraper.h"
#include "AlarmPageReference.h"
#include "TestSupport.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QtTest>

using namespace AlarmPageReference;
using TestSupport::mapText;

namespace {

QByteArray randomPage(QRandomGenerator &random, const QList<QByteArray> &tokens, int maxTokens)
{
    QByteArray page;
    const int n = random.bounded(maxTokens + 1);
    for (int i = 0; i < n; ++i)
        page += tokens.at(random.bounded(tokens.size()));
    return page;
}

const QList<QByteArray> PageTokens = {
    "<select", " ", "name=", "\"", ">", "</select>", "<option", "selected", "value=", "gpo", "gpi", "gpx", "1", "2",
    "0", "10", "x", "\n", "\t", "\r", "<blink>", "</blink>", "on", "ON", "off", "<!--", "-->", "-", "SeLeCtEd",
    "<SELECT name=\"gpo1\">", "<option value=\"0\" selected>", "<", "\xc3\x89", "\xe2\x80\xa8"};

const QList<QByteArray> BodyTokens = {"<option", " ", "\n", "\t", "selected", "value=", "\"", ">", "0", "1", "7",
                                      "x", "-", "<", "selectedvalue=", "\v"};

// Fastest of three runs: the least disturbed by whatever else the machine does.
qint64 bestOfThree(const QByteArray &page)
{
    qint64 best = -1;
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer clock;
        clock.start();
        const AlarmPage result = AlarmPageScraper::scrape(page);
        const qint64 ms = clock.elapsed();
        if (best < 0 || ms < best)
            best = ms;
        Q_UNUSED(result);
    }
    return best;
}

} // namespace

class TestAlarmPageScraper : public QObject
{
    Q_OBJECT

private slots:
    void scrape_data();
    void scrape();
    void optionValue_data();
    void optionValue();
    void removesCommentsAcrossLines();
    void entriesAreBounded();
    void agreesWithTheExpressionsOnRandomPages();
    void agreesWithTheExpressionsOnRandomSelectBodies();
    void linearOnHostilePages_data();
    void linearOnHostilePages();
};

void TestAlarmPageScraper::scrape_data()
{
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<QString>("inputs");
    QTest::addColumn<QString>("outputs");
    QTest::addColumn<QString>("states");

    const QByteArray gpo2Off = "<select name=\"gpo2\"><option value=\"0\" selected>Off</option>"
                               "<option value=\"1\">On</option></select>";
    const QByteArray gpo2Second = "<select name=\"gpo2\"><option value=\"0\">Off</option>"
                                  "<option value=\"7\" selected>On</option></select>";

    QTest::newRow("blink ON then off, after lower-casing")
        << QByteArray("<BLINK>ON</BLINK> <blink>off</blink>") << "1:1,2:0" << "" << "";
    QTest::newRow("blink inside a comment is not counted")
        << QByteArray("<!-- <blink>on</blink> --><blink>off</blink><blink>on</blink>") << "1:0,2:1" << "" << "";
    QTest::newRow("blink inside a multi-line comment")
        << QByteArray("<!--\n<blink>on</blink>\n--><blink>on</blink>") << "1:1" << "" << "";
    QTest::newRow("blink text must be exactly on")
        << QByteArray("<blink> on</blink><blink>onn</blink><blink></blink>") << "1:0,2:0,3:0" << "" << "";
    QTest::newRow("blink crossing a line is no match")
        << QByteArray("<blink>o\nn</blink><blink>on</blink>") << "1:1" << "" << "";
    QTest::newRow("blink with attributes is no match") << QByteArray("<blink class=a>on</blink>") << "" << "" << "";
    QTest::newRow("gpo2 first option selected => 0") << gpo2Off << "" << "2:0" << "";
    QTest::newRow("gpo2 second option selected => 1 whatever its value") << gpo2Second << "" << "2:1" << "";
    QTest::newRow("selected before the value")
        << QByteArray("<select name=gpo3><option selected value=\"0\">Off</option></select>") << "" << "3:0" << "";
    QTest::newRow("no option selected => 1")
        << QByteArray("<select name=\"gpo1\"><option value=\"0\">Off</option></select>") << "" << "1:1" << "";
    QTest::newRow("no option at all => 1") << QByteArray("<select name=\"gpo1\">x</select>") << "" << "1:1" << "";
    QTest::newRow("gpi selects are states")
        << QByteArray("<select size=1 name=\"gpi4\"><option value=\"0\" selected></select>") << "" << "" << "4:0";
    QTest::newRow("gpx1 is ignored")
        << QByteArray("<select name=\"gpx1\"><option value=\"0\" selected></select>") << "" << "" << "";
    QTest::newRow("gpo without a number is output 0")
        << QByteArray("<select name=\"gpo\"><option value=\"0\" selected></select>") << "" << "0:0" << "";
    QTest::newRow("upper case page")
        << QByteArray("<SELECT NAME=\"GPO3\"><OPTION VALUE=\"0\" SELECTED>OFF</OPTION></SELECT>") << "" << "3:0" << "";
    QTest::newRow("name without quotes")
        << QByteArray("<select id=a name=gpo4><option value=0 selected>x</select>") << "" << "4:0" << "";
    QTest::newRow("select without a closing tag") << QByteArray("<select name=\"gpo1\"><option value=\"0\" selected>")
                                                  << "" << "" << "";
    QTest::newRow("empty body is no match, the select runs on to the next closing tag")
        << QByteArray("<select name=\"gpo1\"></select><select name=\"gpo2\">x</select>") << "" << "1:1" << "";
    QTest::newRow("text after a NUL is not read")
        << QByteArray("<blink>on</blink>\0<blink>on</blink>", 35) << "1:1" << "" << "";
    QTest::newRow("empty page") << QByteArray() << "" << "" << "";
    QTest::newRow("binary page") << QByteArray("\xff\xfe<\x80" "blink>\x01\xc3") << "" << "" << "";
    QTest::newRow("a whole page")
        << QByteArray("<html><body><table>\n"
                      "<tr><td>In 1</td><td><blink>ON</blink></td></tr>\n"
                      "<tr><td>In 2</td><td><blink>OFF</blink></td></tr>\n"
                      "<!-- <tr><td><blink>ON</blink></td></tr> -->\n"
                      "<tr><td><select name=\"gpi1\"><option value=\"0\">Low</option>"
                      "<option value=\"1\" selected>High</option></select></td></tr>\n"
                      "<tr><td><select name=\"gpo1\">\n<option value=\"0\" selected>Off</option>\n"
                      "<option value=\"1\">On</option>\n</select></td></tr>\n"
                      "<tr><td><select name=\"gpo10\"><option value=\"1\" selected>On</option></select></td></tr>\n"
                      "</table></body></html>\n")
        << "1:1,2:0" << "1:0,10:1" << "1:1";
}

void TestAlarmPageScraper::scrape()
{
    QFETCH(QByteArray, page);
    QFETCH(QString, inputs);
    QFETCH(QString, outputs);
    QFETCH(QString, states);
    const AlarmPage result = AlarmPageScraper::scrape(page);
    QCOMPARE(mapText(result.inputs), inputs);
    QCOMPARE(mapText(result.outputs), outputs);
    QCOMPARE(mapText(result.states), states);
    // And the same as the expressions the rules come from.
    const AlarmPage expected = reference(page);
    QCOMPARE(result.inputs, expected.inputs);
    QCOMPARE(result.outputs, expected.outputs);
    QCOMPARE(result.states, expected.states);
}

void TestAlarmPageScraper::optionValue_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("value");

    QTest::newRow("selected after the value") << "<option value=\"0\" selected>" << 0;
    QTest::newRow("selected before the value") << "<option selected value=\"5\">" << 5;
    QTest::newRow("not selected") << "<option value=\"0\">" << 1;
    QTest::newRow("only the first option counts") << "<option value=\"0\"><option value=\"0\" selected>" << 1;
    QTest::newRow("value not a number") << "<option value=\"on\" selected>" << 0;
    QTest::newRow("unquoted") << "<option value=3 selected>" << 3;
    QTest::newRow("no space after option is no option") << "<optionvalue=\"0\" selected><option value=4 selected>"
                                                         << 4;
    QTest::newRow("line break between attributes") << "<option\nvalue=\"2\"\nselected\n>" << 2;
    QTest::newRow("line break inside the value is no match") << "<option value=\"2\n\" selected>" << 1;
    QTest::newRow("no closing '>'") << "<option value=\"0\" selected" << 1;
    QTest::newRow("empty body") << "" << 1;
}

void TestAlarmPageScraper::optionValue()
{
    QFETCH(QString, body);
    QFETCH(int, value);
    QCOMPARE(AlarmPageScraper::optionValue(body), value);
    QCOMPARE(AlarmPageScraper::optionValue(body), referenceOption(body));
}

void TestAlarmPageScraper::removesCommentsAcrossLines()
{
    QCOMPARE(AlarmPageScraper::removeComments(QStringLiteral("a<!--x\ny-->b<!---->c<!-- open")),
             QStringLiteral("abc<!-- open"));
    QCOMPARE(AlarmPageScraper::removeComments(QStringLiteral("<!-->-->x")), QStringLiteral("x"));
}

void TestAlarmPageScraper::entriesAreBounded()
{
    QByteArray page;
    for (int i = 0; i < 5000; ++i)
        page += "<blink>on</blink><select name=gpo" + QByteArray::number(i) + "><option value=0 selected></select>";
    const AlarmPage result = AlarmPageScraper::scrape(page);
    QCOMPARE(result.inputs.size(), 1024);
    QCOMPARE(result.outputs.size(), 1024);
    QCOMPARE(result.outputs.firstKey(), 0);
    QCOMPARE(result.inputs.lastKey(), 1024);
}

void TestAlarmPageScraper::agreesWithTheExpressionsOnRandomPages()
{
    QRandomGenerator random(20240611);
    for (int i = 0; i < 20000; ++i) {
        const QByteArray page = randomPage(random, PageTokens, 40);
        const AlarmPage got = AlarmPageScraper::scrape(page);
        const AlarmPage expected = reference(page);
        const QByteArray message = "page: " + page.toPercentEncoding(" <>=\"/!-");
        QVERIFY2(got.inputs == expected.inputs, message);
        QVERIFY2(got.outputs == expected.outputs, message);
        QVERIFY2(got.states == expected.states, message);
    }
}

void TestAlarmPageScraper::agreesWithTheExpressionsOnRandomSelectBodies()
{
    QRandomGenerator random(7);
    for (int i = 0; i < 50000; ++i) {
        const QString body = QString::fromUtf8(randomPage(random, BodyTokens, 14));
        QVERIFY2(AlarmPageScraper::optionValue(body) == referenceOption(body),
                 qPrintable("body: " + body.toUtf8().toPercentEncoding(" <>=\"-")));
    }
}

void TestAlarmPageScraper::linearOnHostilePages_data()
{
    QTest::addColumn<QByteArray>("unit");
    QTest::newRow("selects without closing tags") << QByteArray("<select");
    QTest::newRow("selects with names, no closing tags") << QByteArray("<select name=\"gpo1\">");
    QTest::newRow("quoted names and '>'") << QByteArray("<select name=\">");
    QTest::newRow("blinks without closing tags") << QByteArray("<blink>");
    QTest::newRow("blinks broken by line feeds") << QByteArray("<blink>\n</blink");
    QTest::newRow("comments never closed") << QByteArray("<!--");
    QTest::newRow("one huge select body of options") << QByteArray("<option value=\"1");
    QTest::newRow("options broken by line feeds") << QByteArray("<option value=\n\"selected");
}

void TestAlarmPageScraper::linearOnHostilePages()
{
    QFETCH(QByteArray, unit);
    const int mb = 1024 * 1024;
    auto page = [&](int size) {
        // A select around the last two cases so their bodies get scanned.
        QByteArray bytes = unit.startsWith("<option") ? QByteArray("<select name=gpo1>") : QByteArray();
        bytes += unit.repeated(size / unit.size());
        if (unit.startsWith("<option"))
            bytes += "</select>";
        return bytes;
    };
    const qint64 small = bestOfThree(page(mb));
    const qint64 large = bestOfThree(page(10 * mb));
    qInfo("1 MB: %lld ms, 10 MB: %lld ms", small, large);
    // Generous enough for sanitizer builds on a busy machine; a quadratic
    // scan of 10 MB takes minutes.
    QVERIFY2(large < 3000, qPrintable(QStringLiteral("10 MB took %1 ms").arg(large)));
    // Ten times the bytes, about ten times the time (a few times more once
    // the page no longer fits the caches); quadratic would be a hundred.
    QVERIFY2(large <= 50 * qMax<qint64>(small, 5),
             qPrintable(QStringLiteral("1 MB: %1 ms, 10 MB: %2 ms").arg(small).arg(large)));
}

QTEST_GUILESS_MAIN(TestAlarmPageScraper)
#include "tst_alarmpagescraper.moc"
