#include "CentralMetrics.h"
#include "HttpServerMetrics.h"
#include "IoBoardMetrics.h"
#include "Metrics.h"
#include "StatusLine.h"
#include "StatusPage.h"
#include "StreamerMetrics.h"
#include "VideoChannelMetrics.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QtTest>

namespace {

constexpr qint64 Start = 1700000000000;  // 2023-11-14 22:13:20 UTC

// The rows of the table under the heading, each as its cells' texts.
QList<QStringList> tableAfter(const QString &page, const QString &heading)
{
    QList<QStringList> rows;
    const int at = page.indexOf(QStringLiteral("<h2>%1</h2>").arg(heading));
    if (at < 0)
        return rows;
    const int end = page.indexOf(QLatin1String("</table>"), at);
    const int next = page.indexOf(QLatin1String("<h2>"), at + 4);
    if (end < 0 || (next >= 0 && next < end))
        return rows;
    static const QRegularExpression row(QStringLiteral("<tr>(.*?)</tr>"));
    static const QRegularExpression cell(QStringLiteral("<t[dh][^>]*>(.*?)</t[dh]>"));
    auto rowIt = row.globalMatch(page.mid(at, end - at));
    while (rowIt.hasNext()) {
        QStringList cells;
        auto cellIt = cell.globalMatch(rowIt.next().captured(1));
        while (cellIt.hasNext())
            cells.append(cellIt.next().captured(1));
        rows.append(cells);
    }
    return rows;
}

} // namespace

// The status page and the status line, built from figures set by hand.
class tst_StatusPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QCoreApplication::setApplicationVersion(QStringLiteral("9.8.7")); }
    void age_data();
    void age();
    void statusLine();
    void pageShowsEverything();
    void emptySite();
    void namesAndErrorsAreEscaped();
};

void tst_StatusPage::age_data()
{
    QTest::addColumn<qint64>("then");
    QTest::addColumn<qint64>("now");
    QTest::addColumn<QString>("text");
    QTest::newRow("never") << qint64(0) << Start << "never";
    QTest::newRow("just now") << Start << Start << "0 s ago";
    QTest::newRow("3 s") << Start << Start + 3900 << "3 s ago";
    QTest::newRow("119 s") << Start << Start + 119000 << "119 s ago";
    QTest::newRow("2 min") << Start << Start + 120000 << "2 min ago";
    QTest::newRow("119 min") << Start << Start + 119 * 60000 << "119 min ago";
    QTest::newRow("2 h") << Start << Start + 2 * 3600000 << "2 h ago";
    QTest::newRow("3 d") << Start << Start + 3 * 86400000LL << "3 d ago";
    QTest::newRow("clock went back") << Start << Start - 5000 << "0 s ago";
}

void tst_StatusPage::age()
{
    QFETCH(qint64, then);
    QFETCH(qint64, now);
    QFETCH(QString, text);
    QCOMPARE(StatusLine::age(then, now), text);
}

void tst_StatusPage::statusLine()
{
    Metrics metrics;
    qint64 now = Start;
    metrics.setClock([&now] { return now; });
    QCOMPARE(StatusLine::build(metrics, now), QStringLiteral("0/0 channels live, 0 viewers, 0/0 streamers, Central never"));

    auto live = metrics.videoChannel("Hall", "Lobby", 1);
    auto dead = metrics.videoChannel("Hall", "Lobby", 2);
    auto idle = metrics.videoChannel("Hall", "Yard", 1);
    auto recovered = metrics.videoChannel("Hall", "Yard", 2);
    live->fetchSucceeded();
    live->setViewers(2);
    dead->fetchSucceeded();
    dead->fetchFailed("timeout");
    dead->setViewers(1);
    recovered->fetchFailed("timeout");
    recovered->fetchSucceeded();
    Q_UNUSED(idle)
    metrics.streamer("8554")->pinged();
    metrics.streamer("8555")->launched();
    metrics.central().pinged();
    now += 3000;
    QCOMPARE(StatusLine::build(metrics, now),
             QStringLiteral("2/4 channels live, 3 viewers, 1/2 streamers, Central 3 s ago"));
}

void tst_StatusPage::pageShowsEverything()
{
    Metrics metrics;
    qint64 now = Start;
    metrics.setClock([&now] { return now; });

    auto lobby = metrics.videoChannel("Hall", "Lobby", 1);
    lobby->setViewers(2);
    lobby->addFrames(40, 3);
    lobby->fetchSucceeded();
    auto yard = metrics.videoChannel("Hall", "Yard", 2);
    yard->fetchFailed("Connection refused");
    metrics.videoChannel("Annex", "Door", 1);
    auto gate = metrics.ioBoard("Hall", "Gate");
    gate->pollSucceeded({{1, 1}, {2, 0}}, {{1, 0}, {2, 1}});
    gate->setPendingChanges(2);
    metrics.ioBoard("Hall", "Door");
    metrics.streamer("8554")->launched();
    metrics.streamer("8554")->pinged();
    metrics.streamer("8555")->launched();
    metrics.streamer("8555")->launched();
    auto video = metrics.httpServer("video", 8090);
    video->setListening(true);
    video->setConnections(2);
    video->requestReceived(false);
    metrics.httpServer("events", 8087);  // could not bind
    metrics.central().pinged();
    now += 10000;
    metrics.central().configPushed();
    now += 4000;

    const QString page = QString::fromUtf8(StatusPage::build(metrics, now));
    QVERIFY(page.startsWith(QLatin1String("<!DOCTYPE html>")));
    QVERIFY(!page.contains(QLatin1String("<script")));
    QVERIFY(page.contains(
        QLatin1String("<p id=\"summary\">1/3 channels live, 2 viewers, 1/2 streamers, Central 14 s ago</p>")));
    QVERIFY(page.contains(QLatin1String("Version 9.8.7, page made 2023-11-14 22:13:34 UTC")));

    QCOMPARE(tableAfter(page, "Central"),
             QList<QStringList>({{"last ping", "14 s ago"},
                                 {"pings", "1"},
                                 {"last configuration push", "4 s ago"},
                                 {"configuration pushes", "1"}}));
    const QList<QStringList> channels = tableAfter(page, "Channels");
    QCOMPARE(channels.size(), 4);
    QCOMPARE(channels.at(0).first(), QStringLiteral("DVR"));
    QCOMPARE(channels.at(1), QStringList({"Annex", "Door", "1", "not watched yet", "never", "0", "0", "0", "0", "0", "-"}));
    QCOMPARE(channels.at(2), QStringList({"Hall", "Lobby", "1", "live", "14 s ago", "2", "40", "3", "1", "0", "-"}));
    QCOMPARE(channels.at(3),
             QStringList({"Hall", "Yard", "2", "failing", "never", "0", "0", "0", "0", "1", "Connection refused"}));
    const QList<QStringList> boards = tableAfter(page, "IO boards");
    QCOMPARE(boards.size(), 3);
    QCOMPARE(boards.at(1), QStringList({"Hall", "Door", "not read yet", "never", "-", "-", "0", "0", "0", "-"}));
    QCOMPARE(boards.at(2), QStringList({"Hall", "Gate", "polled", "14 s ago", "1=1 2=0", "1=0 2=1", "2", "1", "0", "-"}));
    QCOMPARE(tableAfter(page, "Streamers"),
             QList<QStringList>({{"port", "state", "last ping", "launches"},
                                 {"8554", "up", "14 s ago", "1"},
                                 {"8555", "down", "never", "2"}}));
    QCOMPARE(tableAfter(page, "Listening ports"),
             QList<QStringList>({{"server", "port", "state", "connections", "requests", "bad requests"},
                                 {"events", "8087", "not listening", "0", "0", "0"},
                                 {"video", "8090", "listening", "2", "1", "0"}}));
}

void tst_StatusPage::emptySite()
{
    Metrics metrics;
    const QString page = QString::fromUtf8(StatusPage::build(metrics, Start));
    QVERIFY(page.contains(QLatin1String("No MJPEG channel in the configuration.")));
    QVERIFY(page.contains(QLatin1String("No IO board in the configuration.")));
    QVERIFY(page.contains(QLatin1String("No RTSP stream in the configuration.")));
    QVERIFY(page.contains(QLatin1String("No HTTP server.")));
    QVERIFY(page.contains(QLatin1String("</html>")));
}

void tst_StatusPage::namesAndErrorsAreEscaped()
{
    Metrics metrics;
    auto channel = metrics.videoChannel("<script>alert(1)</script>", "a&b", 1);
    channel->fetchFailed("Error transferring http://admin:s3cret@10.0.0.5/x - <b>bad</b>");
    auto board = metrics.ioBoard("\"Hall\"", "<Gate>");
    board->pollFailed("refused 'here'");
    const QString page = QString::fromUtf8(StatusPage::build(metrics, Start));
    QVERIFY(!page.contains(QLatin1String("<script>")));
    QVERIFY(!page.contains(QLatin1String("<b>")));
    QVERIFY(!page.contains(QLatin1String("<Gate>")));
    QVERIFY(!page.contains(QLatin1String("s3cret")));
    QVERIFY(page.contains(QLatin1String("&lt;script&gt;alert(1)&lt;/script&gt;")));
    QVERIFY(page.contains(QLatin1String("a&amp;b")));
    QVERIFY(page.contains(QLatin1String("&quot;Hall&quot;")));
    QVERIFY(page.contains(QLatin1String("refused &#39;here&#39;")));
    QVERIFY(page.contains(QLatin1String("http://10.0.0.5/x - &lt;b&gt;bad&lt;/b&gt;")));
}

QTEST_GUILESS_MAIN(tst_StatusPage)
#include "tst_statuspage.moc"
