#include "ReasonText.h"

#include <QtTest>

// Failure texts on their way to the status page.
class tst_ReasonText : public QObject
{
    Q_OBJECT

private slots:
    void clean_data();
    void clean();
    void bounded();
};

void tst_ReasonText::clean_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << "Connection refused" << "Connection refused";
    QTest::newRow("URL with credentials")
        << "Error transferring http://admin:s3cret@10.0.0.5:8000/snapshot0.jpg - server replied: Not Found"
        << "Error transferring http://10.0.0.5:8000/snapshot0.jpg - server replied: Not Found";
    QTest::newRow("user only") << "rtsp://admin@cam/1 failed" << "rtsp://cam/1 failed";
    QTest::newRow("two URLs") << "http://a:b@x/ then http://c:d@y/" << "http://x/ then http://y/";
    QTest::newRow("@ in a path stays") << "http://x/a@b" << "http://x/a@b";
    QTest::newRow("line breaks and tabs") << "first\r\nsecond\tthird" << "first second third";
    QTest::newRow("surrounding space") << "  late \n" << "late";
}

void tst_ReasonText::clean()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(ReasonText::clean(text), shown);
}

void tst_ReasonText::bounded()
{
    const QString text = QStringLiteral("http://admin:s3cret@host/") + QString(5000, QLatin1Char('x'));
    const QString shown = ReasonText::clean(text);
    QCOMPARE(shown.size(), ReasonText::MaxLength);
    QVERIFY(shown.endsWith(QLatin1String("...")));
    QVERIFY(!shown.contains(QLatin1String("s3cret")));
}

QTEST_GUILESS_MAIN(tst_ReasonText)
#include "tst_reasontext.moc"
