#include "IoPagePlan.h"

#include <QtTest>

namespace {

const QString AppDir = QStringLiteral("/srv/korva");

QMap<int, DVRInfo> dvrsNamed(const QString &name)
{
    DVRInfo dvr;
    dvr.id = 2;
    dvr.name = name;
    return {{2, dvr}};
}

QMap<int, IOInfo> iosNamed(const QString &name, int dvrId = 2)
{
    IOInfo io;
    io.id = 7;
    io.name = name;
    io.dvrId = dvrId;
    return {{7, io}};
}

} // namespace

class TestIoPagePlan : public QObject
{
    Q_OBJECT

private slots:
    void writesByIdAndByName();
    void refusals_data();
    void refusals();
    void safeNames_data();
    void safeNames();
};

void TestIoPagePlan::writesByIdAndByName()
{
    const IoPagePlan plan = IoPagePlan::make({QStringLiteral("7"), QStringLiteral("<html>%1 %2</html>")},
                                             iosNamed(QStringLiteral("Gate")), dvrsNamed(QStringLiteral("Hall")),
                                             AppDir, QStringLiteral("html"));
    QVERIFY(plan.ok);
    QCOMPARE(plan.paths, (QStringList{QStringLiteral("/srv/korva/html/Hall/7.html"),
                                      QStringLiteral("/srv/korva/html/Hall/Gate.html")}));
    QCOMPARE(plan.content, QStringLiteral("<html>%1 %2</html>"));
}

void TestIoPagePlan::refusals_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("dvrName");
    QTest::addColumn<QString>("ioName");
    QTest::addColumn<int>("ioDvrId");
    QTest::addColumn<QString>("refusal");

    const QString hall = QStringLiteral("Hall"), gate = QStringLiteral("Gate");
    const QString incorrect = QStringLiteral("Incorrect parameter of GENERATE_IO cmd");
    QTest::newRow("no argument") << QStringList{} << hall << gate << 2 << incorrect;
    QTest::newRow("one argument") << QStringList{"7"} << hall << gate << 2 << incorrect;
    QTest::newRow("three arguments") << QStringList{"7", "a", "b"} << hall << gate << 2 << incorrect;
    QTest::newRow("absent IO") << QStringList{"8", "page"} << hall << gate << 2
                               << QStringLiteral("GENERATE_IO - ioId invalid: 8");
    QTest::newRow("id not a number") << QStringList{"seven", "page"} << hall << gate << 2
                                     << QStringLiteral("GENERATE_IO - ioId invalid: 0");
    QTest::newRow("absent DVR") << QStringList{"7", "page"} << hall << gate << 9
                                << QStringLiteral("GENERATE_IO - dvrId invalid: 9");
    const QString invalid = QStringLiteral("GENERATE_IO - invalid name: %1");
    QTest::newRow("DVR name ..") << QStringList{"7", "page"} << ".." << gate << 2 << invalid.arg("..");
    QTest::newRow("DVR name climbing") << QStringList{"7", "page"} << "../../etc" << gate << 2
                                       << invalid.arg("../../etc");
    QTest::newRow("DVR name absolute") << QStringList{"7", "page"} << "/tmp" << gate << 2 << invalid.arg("/tmp");
    QTest::newRow("DVR name empty") << QStringList{"7", "page"} << "" << gate << 2 << invalid.arg("");
    QTest::newRow("IO name .") << QStringList{"7", "page"} << hall << "." << 2 << invalid.arg(".");
    QTest::newRow("IO name with slash") << QStringList{"7", "page"} << hall << "a/b" << 2 << invalid.arg("a/b");
    QTest::newRow("IO name with backslash") << QStringList{"7", "page"} << hall << "..\\x" << 2
                                            << invalid.arg("..\\x");
    const QString withNul = QStringLiteral("Gate") + QChar(0) + QStringLiteral("x");
    QTest::newRow("IO name with NUL") << QStringList{"7", "page"} << hall << withNul << 2 << invalid.arg(withNul);
}

void TestIoPagePlan::refusals()
{
    QFETCH(QStringList, args);
    QFETCH(QString, dvrName);
    QFETCH(QString, ioName);
    QFETCH(int, ioDvrId);
    QFETCH(QString, refusal);
    const IoPagePlan plan =
        IoPagePlan::make(args, iosNamed(ioName, ioDvrId), dvrsNamed(dvrName), AppDir, QStringLiteral("html"));
    QVERIFY(!plan.ok);
    QCOMPARE(plan.refusal, refusal);
    QVERIFY(plan.paths.isEmpty());
}

void TestIoPagePlan::safeNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("safe");
    QTest::newRow("plain") << "Gate" << true;
    QTest::newRow("spaces and dots") << "Gate 2.old" << true;
    QTest::newRow("three dots") << "..." << true;
    QTest::newRow("leading dots") << "..Gate" << true;
    QTest::newRow("unicode") << "Brána" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("dot") << "." << false;
    QTest::newRow("dot dot") << ".." << false;
    QTest::newRow("slash") << "a/b" << false;
    QTest::newRow("trailing slash") << "a/" << false;
    QTest::newRow("backslash") << "a\\b" << false;
    QTest::newRow("NUL") << QString(QChar(0)) << false;
}

void TestIoPagePlan::safeNames()
{
    QFETCH(QString, name);
    QFETCH(bool, safe);
    QCOMPARE(IoPagePlan::isSafeName(name), safe);
}

QTEST_GUILESS_MAIN(TestIoPagePlan)
#include "tst_iopageplan.moc"
