/*
 * Checks UpdateUrl::build, which makes the alarm.htm query from a host, a port, the inputs and
 * outputs read so far, a change and an rdm number. Inputs appear as gpiN and outputs as gpoN, each
 * in numeric key order. The change is merged into the outputs: it overrides values that are there
 * and adds keys that are not. rdm always comes last.
 */
#include "UpdateUrl.h"

#include <QtTest>

class TestUpdateUrl : public QObject
{
    Q_OBJECT

private slots:
    void build_data();
    void build();
};

void TestUpdateUrl::build_data()
{
    using Map = QMap<int, int>;
    QTest::addColumn<Map>("inputs");
    QTest::addColumn<Map>("outputs");
    QTest::addColumn<Map>("change");
    QTest::addColumn<int>("rdm");
    QTest::addColumn<QString>("url");

    // Output 2 is 0 in the outputs but 1 in the change, so the URL says gpo2=1.
    QTest::newRow("inputs as gpi, change merged into the outputs")
        << Map{{1, 0}, {2, 1}} << Map{{1, 0}, {2, 0}} << Map{{2, 1}} << 4711
        << "http://127.0.0.1:8081/alarm.htm?gpi1=0&gpi2=1&gpo1=0&gpo2=1&rdm=4711";
    // Keys sort as numbers, so gpo10 follows gpo3.
    QTest::newRow("an output not read yet is added, in key order")
        << Map{{1, 1}} << Map{{2, 0}, {10, 1}} << Map{{3, 1}} << 0
        << "http://127.0.0.1:8081/alarm.htm?gpi1=1&gpo2=0&gpo3=1&gpo10=1&rdm=0";
    QTest::newRow("nothing read yet") << Map{} << Map{} << Map{{1, 1}, {4, 0}} << 9999
                                      << "http://127.0.0.1:8081/alarm.htm?gpo1=1&gpo4=0&rdm=9999";
}

void TestUpdateUrl::build()
{
    using Map = QMap<int, int>;
    QFETCH(Map, inputs);
    QFETCH(Map, outputs);
    QFETCH(Map, change);
    QFETCH(int, rdm);
    QFETCH(QString, url);
    QCOMPARE(UpdateUrl::build(QStringLiteral("127.0.0.1"), 8081, inputs, outputs, change, rdm), url);
}

QTEST_GUILESS_MAIN(TestUpdateUrl)
#include "tst_updateurl.moc"
