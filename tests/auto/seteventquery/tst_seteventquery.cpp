#include "Decimal.h"
#include "SetEventOrigin.h"
#include "SetEventQuery.h"
#include "TestSupport.h"

#include <QtTest>

using TestSupport::mapText;

using OutputMap = QMap<int, int>;

class TestSetEventQuery : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void decimal_data();
    void decimal();
    void misfit_data();
    void misfit();
    void origin_data();
    void origin();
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
    QTest::newRow("negative output") << "/7?outputs=-1,1" << "" << true;
    QTest::newRow("negative value") << "/7?outputs=1,-1" << "" << true;
    QTest::newRow("value 2") << "/7?outputs=1,1|2,2" << "" << true;
    QTest::newRow("value 01 is 1") << "/7?outputs=1,01" << "1:1" << false;
    QTest::newRow("output 0") << "/7?outputs=0,0" << "0:0" << false;
    QTest::newRow("not a number") << "/7?outputs=a,1" << "" << true;
    QTest::newRow("space around a number") << "/7?outputs=1,%201" << "" << true;
    QTest::newRow("plus sign") << "/7?outputs=%2B1,1" << "" << true;
    QTest::newRow("overflow") << "/7?outputs=99999999999,1" << "" << true;
    QTest::newRow("overflow of the value") << "/7?outputs=1,2147483648" << "" << true;
    QTest::newRow("largest int") << "/7?outputs=2147483647,1" << "2147483647:1" << false;
    QTest::newRow("smallest int") << "/7?outputs=1,-2147483648" << "" << true;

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
    if (QByteArray(QTest::currentDataTag()).startsWith("value 2"))
        QCOMPARE(reason, QStringLiteral("an output value other than 0 or 1"));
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

void TestSetEventQuery::misfit_data()
{
    QTest::addColumn<OutputMap>("change");
    QTest::addColumn<OutputMap>("board");
    QTest::addColumn<QString>("reason");
    const QMap<int, int> board{{1, 0}, {2, 1}, {10, 0}};
    QTest::newRow("outputs of the board") << QMap<int, int>{{1, 1}, {10, 1}} << board << QString();
    QTest::newRow("one it lacks") << QMap<int, int>{{1, 1}, {3, 1}} << board << "output 3 is not on the board";
    QTest::newRow("output 0 it lacks") << QMap<int, int>{{0, 1}} << board << "output 0 is not on the board";
    QTest::newRow("board not read yet") << QMap<int, int>{{3, 1}, {99, 0}} << QMap<int, int>() << QString();
    QTest::newRow("nothing asked") << QMap<int, int>() << board << QString();
}

void TestSetEventQuery::misfit()
{
    QFETCH(OutputMap, change);
    QFETCH(OutputMap, board);
    QTEST(SetEventQuery::misfit(change, board), "reason");
}

void TestSetEventQuery::origin_data()
{
    QTest::addColumn<QByteArray>("site");
    QTest::addColumn<QByteArray>("origin");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QString>("refusal");
    const QString otherSite = QStringLiteral("sent by a page of another site");
    const QString otherOrigin = QStringLiteral("sent by a page of another origin");

    // What the IO page's own requests and other clients send.
    QTest::newRow("no browser") << QByteArray() << QByteArray() << QByteArray("127.0.0.1:8087") << QString();
    QTest::newRow("no browser, no host") << QByteArray() << QByteArray() << QByteArray() << QString();
    QTest::newRow("the IO page") << QByteArray("same-origin") << QByteArray() << QByteArray("127.0.0.1:8087") << QString();
    QTest::newRow("the IO page with Origin") << QByteArray("same-origin") << QByteArray("http://127.0.0.1:8087")
                                             << QByteArray("127.0.0.1:8087") << QString();
    QTest::newRow("typed by the user") << QByteArray("none") << QByteArray() << QByteArray("10.0.0.5:8087") << QString();
    QTest::newRow("letter case and spaces") << QByteArray(" Same-Origin ") << QByteArray("http://KORVA.site:8087")
                                            << QByteArray("korva.SITE:8087") << QString();
    QTest::newRow("default port left out on both") << QByteArray() << QByteArray("http://korva.site")
                                                   << QByteArray("korva.site") << QString();
    QTest::newRow("default port written in Host") << QByteArray() << QByteArray("http://korva.site")
                                                  << QByteArray("korva.site:80") << QString();
    QTest::newRow("https behind a proxy") << QByteArray() << QByteArray("https://korva.site")
                                          << QByteArray("korva.site") << QString();
    QTest::newRow("IPv6") << QByteArray() << QByteArray("http://[::1]:8087") << QByteArray("[::1]:8087") << QString();

    // Pages elsewhere.
    QTest::newRow("cross-site image tag") << QByteArray("cross-site") << QByteArray() << QByteArray("127.0.0.1:8087")
                                          << otherSite;
    QTest::newRow("cross-site with a matching Origin") << QByteArray("cross-site") << QByteArray("http://127.0.0.1:8087")
                                                       << QByteArray("127.0.0.1:8087") << otherSite;
    QTest::newRow("same site, other origin") << QByteArray("same-site") << QByteArray()
                                             << QByteArray("127.0.0.1:8087") << otherOrigin;
    QTest::newRow("unknown kind") << QByteArray("elsewhere") << QByteArray() << QByteArray("127.0.0.1:8087")
                                  << "sent from an unknown kind of place";
    QTest::newRow("other host") << QByteArray() << QByteArray("http://evil.example") << QByteArray("127.0.0.1:8087")
                                << otherOrigin;
    QTest::newRow("other port of this host") << QByteArray() << QByteArray("http://127.0.0.1:8090")
                                             << QByteArray("127.0.0.1:8087") << otherOrigin;
    QTest::newRow("port left out is 80") << QByteArray() << QByteArray("http://127.0.0.1")
                                         << QByteArray("127.0.0.1:8087") << otherOrigin;
    QTest::newRow("https port is 443") << QByteArray() << QByteArray("https://korva.site")
                                       << QByteArray("korva.site:80") << otherOrigin;
    QTest::newRow("a name for the same address") << QByteArray() << QByteArray("http://localhost:8087")
                                                 << QByteArray("127.0.0.1:8087") << otherOrigin;
    QTest::newRow("sandboxed or local page") << QByteArray() << QByteArray("null") << QByteArray("127.0.0.1:8087")
                                             << "sent by a page without an origin";
    QTest::newRow("Origin with a path") << QByteArray() << QByteArray("http://127.0.0.1:8087/")
                                        << QByteArray("127.0.0.1:8087") << "sent with an Origin that is not one";
    QTest::newRow("Origin of another scheme") << QByteArray() << QByteArray("file://127.0.0.1:8087")
                                              << QByteArray("127.0.0.1:8087") << "sent with an Origin that is not one";
    QTest::newRow("Origin with a user") << QByteArray() << QByteArray("http://127.0.0.1:8087@evil.example")
                                        << QByteArray("127.0.0.1:8087") << "sent with an Origin that is not one";
    QTest::newRow("Origin, no Host") << QByteArray() << QByteArray("http://127.0.0.1:8087") << QByteArray()
                                     << "sent with an Origin but no usable Host to compare it with";
    QTest::newRow("Host with a path") << QByteArray() << QByteArray("http://127.0.0.1:8087")
                                      << QByteArray("127.0.0.1:8087/x")
                                      << "sent with an Origin but no usable Host to compare it with";
    QTest::newRow("Host with a user") << QByteArray() << QByteArray("http://evil.example")
                                      << QByteArray("a@evil.example")
                                      << "sent with an Origin but no usable Host to compare it with";
}

void TestSetEventQuery::origin()
{
    QFETCH(QByteArray, site);
    QFETCH(QByteArray, origin);
    QFETCH(QByteArray, host);
    QTEST(SetEventOrigin::refusal(site, origin, host), "refusal");
}

QTEST_GUILESS_MAIN(TestSetEventQuery)
#include "tst_seteventquery.moc"
