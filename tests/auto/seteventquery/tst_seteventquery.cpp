#include "Decimal.h"
#include "SetEventQuery.h"
#include "TestSupport.h"

#include <QtTest>

using TestSupport::mapText;

class TestSetEventQuery : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void decimal_data();
    void decimal();
};

void TestSetEventQuery::parse_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("refused");

    QTest::newRow("two pairs") << "/7?outputs=3,1|4,0" << "3:1,4:0" << false;
    QTest::newRow("escaped separators") << "/7?outputs=3%2C1%7C4%2C0" << "3:1,4:0" << false;
    QTest::newRow("one pair") << "/7?outputs=2,1" << "2:1" << false;
    QTest::newRow("a part with one field") << "/7?outputs=1,1|2" << "" << true;
    QTest::newRow("a part with three fields") << "/7?outputs=1,1,1" << "" << true;
    QTest::newRow("empty value") << "/7?outputs=" << "" << true;
    QTest::newRow("empty part") << "/7?outputs=1,1|" << "" << true;
    QTest::newRow("no outputs item") << "/7?inputs=1,1" << "" << false;
    QTest::newRow("no query") << "/7" << "" << false;
    QTest::newRow("key is case-sensitive") << "/7?Outputs=1,1" << "" << false;
    QTest::newRow("later pair wins") << "/7?outputs=2,1|2,0" << "2:0" << false;
    QTest::newRow("first outputs item only") << "/7?x=1&outputs=1,1&outputs=2,1" << "1:1" << false;
    QTest::newRow("negative numbers") << "/7?outputs=-1,-5" << "-1:-5" << false;
    QTest::newRow("not a number") << "/7?outputs=a,1" << "" << true;
    QTest::newRow("space around a number") << "/7?outputs=1,%201" << "" << true;
    QTest::newRow("plus sign") << "/7?outputs=%2B1,1" << "" << true;
    QTest::newRow("overflow") << "/7?outputs=99999999999,1" << "" << true;
    QTest::newRow("overflow of the value") << "/7?outputs=1,2147483648" << "" << true;
    QTest::newRow("largest int") << "/7?outputs=2147483647,-2147483648" << "2147483647:-2147483648" << false;

    QStringList many;
    for (int i = 0; i < SetEventQuery::MaxPairs; ++i)
        many << QStringLiteral("%1,1").arg(i);
    QTest::newRow("as many pairs as allowed") << "/7?outputs=" + many.join('|') << QString() << false;
    many << QStringLiteral("99,1");
    QTest::newRow("one pair too many") << "/7?outputs=" + many.join('|') << "" << true;
}

void TestSetEventQuery::parse()
{
    QFETCH(QString, url);
    QFETCH(QString, change);
    QFETCH(bool, refused);
    QString reason;
    const QMap<int, int> parsed = SetEventQuery::parse(QUrl(url, QUrl::TolerantMode), &reason);
    if (QByteArray(QTest::currentDataTag()) == "as many pairs as allowed") {
        QCOMPARE(parsed.size(), SetEventQuery::MaxPairs);
    } else {
        QCOMPARE(mapText(parsed), change);
    }
    QCOMPARE(!reason.isEmpty(), refused);
}

void TestSetEventQuery::decimal_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("value");
    QTest::newRow("zero") << "0" << true << 0;
    QTest::newRow("digits") << "0042" << true << 42;
    QTest::newRow("negative") << "-7" << true << -7;
    QTest::newRow("max") << "2147483647" << true << 2147483647;
    QTest::newRow("min") << "-2147483648" << true << int(-2147483648LL);
    QTest::newRow("above max") << "2147483648" << false << 0;
    QTest::newRow("below min") << "-2147483649" << false << 0;
    QTest::newRow("very long") << QString(400, QLatin1Char('9')) << false << 0;
    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("minus only") << "-" << false << 0;
    QTest::newRow("plus") << "+1" << false << 0;
    QTest::newRow("spaces") << " 1" << false << 0;
    QTest::newRow("hex") << "0x10" << false << 0;
    QTest::newRow("arabic-indic digit") << QString::fromUtf8("\xd9\xa1") << false << 0;
}

void TestSetEventQuery::decimal()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(int, value);
    int parsed = 12345;
    QCOMPARE(Decimal::parse(text, &parsed), ok);
    if (ok)
        QCOMPARE(parsed, value);
    QCOMPARE(Decimal::valueOr0(text), value);
}

QTEST_GUILESS_MAIN(TestSetEventQuery)
#include "tst_seteventquery.moc"
