/*
 * Tests Config::load, which reads settings.ini and the Settings tables from one process-wide store
 * in a temporary folder, fills Config's maps and lookup indexes, and logs counts and endpoints.
 * The tests run in declaration order and build on one another: rows inserted in indexesInLoadOrder
 * are cleared by secondLoadForgetsWhatTheStoreLost, and ini keys stay set unless a test resets
 * them.
 */
#include "Config.h"
#include "ApplicationDir.h"
#include "Settings.h"

#include "LogCapture.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

// Composed messages reach the log quoted; literals as they are.
// Config reads the process-wide store, which lives in one folder for the
// whole test: each test sets what it needs.
class tst_Config : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // The QSettings is destroyed on return, which writes the key to the file before the next load
    // reads it.
    void setIni(const QString &key, const QString &value)
    {
        QSettings ini(m_dir.filePath("settings.ini"), QSettings::IniFormat);
        ini.setValue(key, value);
    }
    // The capture lives only around load, so the lines returned are load's own.
    QStringList loadAndCapture()
    {
        TestSupport::LogCapture log;
        Config::instance().load();
        return log.lines();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        ApplicationDir::set(m_dir.path());
        Settings::instance();
        QSettings ini(m_dir.filePath("settings.ini"), QSettings::IniFormat);
        ini.remove("id");  // a fixed id below
        ini.setValue("id", "site-1");
    }

    void emptyStoreLogsZeroCountsAndDefaultEndpoints()
    {
        QCOMPARE(loadAndCapture(), QStringList({
            "void Config::load()",
            "\"  Loaded 0 DVRs\"",
            "\"  Loaded 0 Streams\"",
            "\"  Loaded 0 IOs\"",
            "\"  Loaded 0 Doors\"",
            "\"  Sub: tcp://127.0.0.1:5001\"",
            "\"  Push: tcp://127.0.0.1:5002\"",
        }));
        const Config &c = Config::instance();
        QCOMPARE(c.id, QString("site-1"));
        QCOMPARE(c.eventPort, 8087);
        QCOMPARE(c.ipcPort, 11223);
        QCOMPARE(c.ioPath, QString("html"));
        QCOMPARE(c.appDir, m_dir.path());
        // Every address, plain HTTP.
        QCOMPARE(c.bindAddress, QString());
        QCOMPARE(c.tlsCertificate, QString());
        QCOMPARE(c.tlsKey, QString());
    }

    // Surrounding spaces are trimmed from all three keys; the keys are emptied at the end so later
    // loads see none of them.
    void listenSettingsTrimmed()
    {
        setIni("bindAddress", " 127.0.0.1 ");
        setIni("tlsCertificate", "tls/site.pem ");
        setIni("tlsKey", " /etc/korva/site.key");
        loadAndCapture();
        const Config &c = Config::instance();
        QCOMPARE(c.bindAddress, QString("127.0.0.1"));
        QCOMPARE(c.tlsCertificate, QString("tls/site.pem"));
        QCOMPARE(c.tlsKey, QString("/etc/korva/site.key"));
        for (const char *key : {"bindAddress", "tlsCertificate", "tlsKey"})
            setIni(key, "");
    }

    // Later rows win in the name indexes: "Gate" maps to DVR 8 and stream name "a" to id 3. A
    // stream whose DVR 99 is absent is still indexed, and IO ids come back as {4,5} although 5 was
    // inserted first.
    void indexesInLoadOrder()
    {
        Settings &s = Settings::instance();
        QVERIFY(s.insertDVR({7, "Gate", "127.0.0.1", "u", "p"}));
        QVERIFY(s.insertDVR({8, "Gate", "127.0.0.2", "u", "p"}));  // same name: the later wins
        StreamInfo a; a.id = 1; a.name = "a"; a.dvrId = 7; a.channels = {1};
        StreamInfo b; b.id = 2; b.name = "b"; b.dvrId = 7; b.channels = {2};
        StreamInfo a2; a2.id = 3; a2.name = "a"; a2.dvrId = 7;
        StreamInfo orphan; orphan.id = 4; orphan.name = "o"; orphan.dvrId = 99;
        for (const StreamInfo &st : {a, b, a2, orphan})
            QVERIFY(s.insertStream(st));
        QVERIFY(s.insertIO({5, "Board", 7, 0, 80, true, true}));
        QVERIFY(s.insertIO({4, "Board2", 7, 0, 81, true, true}));
        QVERIFY(s.insertDoor({1, "Front", 5, 1, 1, 0, 0}));
        QVERIFY(s.insertDoor({2, "Back", 5, 2, 2, 0, 0}));

        const QStringList log = loadAndCapture();
        QCOMPARE(log.mid(1, 4), QStringList({"\"  Loaded 2 DVRs\"", "\"  Loaded 4 Streams\"", "\"  Loaded 2 IOs\"", "\"  Loaded 2 Doors\""}));
        const Config &c = Config::instance();
        QCOMPARE(c.dvrIdByName.value("Gate"), 8);
        QCOMPARE(c.streamIdsByDvr.value(7), QList<int>({1, 2, 3}));
        QCOMPARE(c.streamNamesByDvr.value(7), QStringList({"a", "b", "a"}));
        QCOMPARE(c.streamIdByName.value(7).value("a"), 3);
        QCOMPARE(c.streamIdsByDvr.value(99), QList<int>({4}));
        QCOMPARE(c.ioIds, QList<int>({4, 5}));  // rows come back in id order
        QCOMPARE(c.doorsByIo.value(5).size(), 2);
        QCOMPARE(c.doorsByIo.value(5).at(1).name, QString("Back"));
    }

    // A reload rebuilds every map and index from the store, so anything the store no longer holds
    // disappears.
    void secondLoadForgetsWhatTheStoreLost()
    {
        Settings::instance().cleanData();
        QVERIFY(Settings::instance().insertDVR({9, "Other", "127.0.0.1", "", ""}));
        loadAndCapture();
        const Config &c = Config::instance();
        QCOMPARE(c.dvrs.keys(), QList<int>({9}));
        QVERIFY(!c.dvrIdByName.contains("Gate"));
        QVERIFY(c.streams.isEmpty() && c.streamIdsByDvr.isEmpty() && c.streamIdByName.isEmpty());
        QVERIFY(c.ios.isEmpty() && c.ioIds.isEmpty() && c.doorsByIo.isEmpty());
    }

    // serverAddress and serverSendPort build the Sub endpoint while Push keeps its default port
    // 5002; a non-numeric eventPort becomes 0. log.mid(5) skips the signature line and the four
    // counts.
    void editedIniReachesTheNextLoad()
    {
        setIni("serverAddress", "127.0.0.5");
        setIni("serverSendPort", "6001");
        setIni("eventPort", "abc");
        const QStringList log = loadAndCapture();
        QCOMPARE(log.mid(5), QStringList({"\"  Sub: tcp://127.0.0.5:6001\"", "\"  Push: tcp://127.0.0.5:5002\""}));
        QCOMPARE(Config::instance().eventPort, 0);
    }
};

QTEST_GUILESS_MAIN(tst_Config)
#include "tst_config.moc"
