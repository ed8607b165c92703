#include "ApplicationDir.h"
#include "Config.h"
#include "IPlugin.h"
#include "Settings.h"

#include "LogCapture.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPluginLoader>
#include <QTemporaryDir>
#include <QtTest>

// The plugin is the built library; the Config it reads is this process's,
// handed over by pointer as the service does.
class tst_SiteReport : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    IPlugin *m_plugin = nullptr;

    static QJsonObject readReport(const QString &folder)
    {
        QFile file(folder + "/site-report.json");
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }
    static QStringList entries(const QString &folder)
    {
        return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }
    // Empties the configuration (a previous row's included) and points it at
    // the folder.
    static Config &freshConfig(const QString &folder)
    {
        Config &c = Config::instance();
        c.dvrs.clear();
        c.streams.clear();
        c.ios.clear();
        c.doorsByIo.clear();
        c.id = QStringLiteral("site-7");
        c.appDir = folder;
        return c;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        ApplicationDir::set(m_dir.path());
        QPluginLoader loader(QStringLiteral(SITE_REPORT_PLUGIN));
        QObject *root = loader.instance();
        QVERIFY2(root, qPrintable(loader.errorString()));
        m_plugin = qobject_cast<IPlugin *>(root);
        QVERIFY(m_plugin);
        QCOMPARE(m_plugin->name(), QString("Site report"));
    }

    void reportCountsWhatTheConfigurationHolds_data()
    {
        QTest::addColumn<int>("dvrs");
        QTest::addColumn<QList<int>>("streamTypes");
        QTest::addColumn<QList<int>>("doorsPerIo");
        QTest::addColumn<QVariantMap>("byType");
        QTest::addColumn<QVariantMap>("byKind");
        QTest::addColumn<int>("doors");
        QTest::newRow("empty") << 0 << QList<int>() << QList<int>() << QVariantMap() << QVariantMap() << 0;
        QTest::newRow("every kind")
            << 2 << QList<int>({0, 1, 1, 3, 5, 7}) << QList<int>({2, 0, 3})
            << QVariantMap({{"0", 1}, {"1", 2}, {"3", 1}, {"5", 1}, {"7", 1}})
            << QVariantMap({{"mjpeg", 2}, {"rtsp", 4}}) << 5;
        QTest::newRow("a type no server knows")
            << 1 << QList<int>({9, 2, -1}) << QList<int>({1})
            << QVariantMap({{"-1", 1}, {"2", 1}, {"9", 1}})
            << QVariantMap({{"rtsp", 1}, {"unknown", 2}}) << 1;
    }
    void reportCountsWhatTheConfigurationHolds()
    {
        QFETCH(int, dvrs);
        QFETCH(QList<int>, streamTypes);
        QFETCH(QList<int>, doorsPerIo);
        QFETCH(QVariantMap, byType);
        QFETCH(QVariantMap, byKind);
        QFETCH(int, doors);

        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        Config &c = freshConfig(folder.path());
        for (int id = 1; id <= dvrs; ++id)
            c.dvrs.insert(id, DVRInfo{id, QString("dvr%1").arg(id), "127.0.0.1", "", ""});
        for (int i = 0; i < streamTypes.size(); ++i) {
            StreamInfo stream;
            stream.id = i + 1;
            stream.type = streamTypes.at(i);
            c.streams.insert(stream.id, stream);
        }
        for (int io = 0; io < doorsPerIo.size(); ++io) {
            c.ios.insert(io + 1, IOInfo{io + 1, "board", 1, 0, 80, true, true});
            for (int d = 0; d < doorsPerIo.at(io); ++d)
                c.doorsByIo[io + 1].append(DoorInfo{d + 1, "door", io + 1, d, d, 0, 0});
        }

        const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
        m_plugin->start(&c);
        const QDateTime after = QDateTime::currentDateTimeUtc().addMSecs(1);
        m_plugin->stop();

        const QJsonObject report = readReport(folder.path());
        QCOMPARE(report.value("site").toString(), QString("site-7"));
        QCOMPARE(report.value("dvrs").toInt(-1), dvrs);
        QCOMPARE(report.value("streams").toInt(-1), streamTypes.size());
        QCOMPARE(report.value("streamsByType").toObject().toVariantMap(), byType);
        QCOMPARE(report.value("streamsByKind").toObject().toVariantMap(), byKind);
        QCOMPARE(report.value("ios").toInt(-1), doorsPerIo.size());
        QCOMPARE(report.value("doors").toInt(-1), doors);
        const QDateTime generated = QDateTime::fromString(report.value("generated").toString(), Qt::ISODateWithMs);
        QVERIFY2(generated.isValid() && generated >= before && generated <= after,
                 qPrintable(report.value("generated").toString()));
        QCOMPARE(entries(folder.path()), QStringList({"site-report.json"}));
    }

    // The service's own sequence: load, start; update, load, restart; stop.
    void restartRewritesTheReportFromTheReloadedConfiguration()
    {
        Settings &s = Settings::instance();
        s.cleanData();
        QVERIFY(s.insertDVR({1, "Hall", "127.0.0.1", "u", "p"}));
        StreamInfo lobby;
        lobby.id = 1; lobby.name = "Lobby"; lobby.dvrId = 1; lobby.channels = {1};
        QVERIFY(s.insertStream(lobby));
        Config::instance().load();
        m_plugin->start(&Config::instance());
        QCOMPARE(readReport(m_dir.path()).value("streams").toInt(-1), 1);
        QCOMPARE(readReport(m_dir.path()).value("doors").toInt(-1), 0);

        QVERIFY(s.insertIO({4, "Gate", 1, 0, 80, true, true}));
        QVERIFY(s.insertDoor({1, "Front", 4, 1, 1, 5, 0}));
        QVERIFY(s.insertDoor({2, "Back", 4, 2, 2, 5, 1}));
        StreamInfo entrance;
        entrance.id = 2; entrance.name = "Entrance"; entrance.dvrId = 1; entrance.type = 22;  // RTSP, profile 2
        QVERIFY(s.insertStream(entrance));
        Config::instance().load();
        m_plugin->restart();
        const QJsonObject report = readReport(m_dir.path());
        QCOMPARE(report.value("streams").toInt(-1), 2);
        QCOMPARE(report.value("streamsByType").toObject().toVariantMap(), QVariantMap({{"0", 1}, {"1", 1}}));
        QCOMPARE(report.value("ios").toInt(-1), 1);
        QCOMPARE(report.value("doors").toInt(-1), 2);
        QVERIFY(!entries(m_dir.path()).filter("site-report.json.").size());

        // Stopped, it no longer holds the configuration: a stray restart
        // writes nothing.
        m_plugin->stop();
        QVERIFY(QFile::remove(m_dir.filePath("site-report.json")));
        m_plugin->restart();
        QVERIFY(!QFile::exists(m_dir.filePath("site-report.json")));
    }

    void aFailedWriteIsLoggedAndLeavesNoTemporaryFile()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // A folder where the report should be: the rename cannot replace it.
        QVERIFY(QDir(folder.path()).mkdir("site-report.json"));
        Config &c = freshConfig(folder.path());
        TestSupport::LogCapture log;
        m_plugin->start(&c);
        m_plugin->stop();
        QCOMPARE(log.lines().size(), 1);
        QVERIFY2(log.lines().first().startsWith(QString("\"Site report: cannot write %1/site-report.json: ").arg(folder.path())),
                 qPrintable(log.lines().first()));
        QCOMPARE(entries(folder.path()), QStringList({"site-report.json"}));
        QVERIFY(QFileInfo(folder.filePath("site-report.json")).isDir());
    }
};

QTEST_GUILESS_MAIN(tst_SiteReport)
#include "tst_sitereport.moc"
