#include "Settings.h"

#include "LogCapture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::LogCapture;

class tst_Settings : public QObject
{
    Q_OBJECT

private:
    static QStringList schema()
    {
        QStringList sql;
        QSqlQuery query(QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid"));
        while (query.next())
            sql << query.value(0).toString();
        return sql;
    }
    static StreamInfo stream(int id, const QList<int> &channels, int code)
    {
        StreamInfo s;
        s.id = id;
        s.name = QStringLiteral("s%1").arg(id);
        s.dvrId = 1;
        s.inPort = 554;
        s.outPort = 8554;
        s.channels = channels;
        s.type = code;
        return s;
    }

private slots:
    void firstStartCreatesSchemaAndDefaults()
    {
        QTemporaryDir dir;
        {
            Settings settings(dir.path());
            QCOMPARE(schema(), QStringList({
                "CREATE TABLE `dvrs`    (`id` INTEGER PRIMARY KEY, `name` VARCHAR, `ip` VARCHAR, `user` VARCHAR, `pass` VARCHAR)",
                "CREATE TABLE `streams` (`id` INTEGER PRIMARY KEY, `name` VARCHAR, `dvrId` INTEGER, `inPort` INTEGER, `outPort` INTEGER, `channels` VARCHAR, `type` INTEGER, FOREIGN KEY(dvrId) REFERENCES dvrs(id))",
                "CREATE TABLE `ios`     (`id` INTEGER PRIMARY KEY, `name` VARCHAR, `dvrId` INTEGER,  `state` INTEGER, `port` INTEGER, `enabled` INTEGER, `eventsEnabled` INTEGER, FOREIGN KEY(dvrId) REFERENCES dvrs(id))",
                "CREATE TABLE `ioDoors` (`id` INTEGER PRIMARY KEY, `name` VARCHAR, `ioId` INTEGER, `inPin` INTEGER, `outPin` INTEGER, `delay` INTEGER, `ncno` INTEGER, FOREIGN KEY(ioId) REFERENCES ios(id))",
            }));
            const QMap<QString, QString> values = settings.iniValues();
            QCOMPARE(values.value("serverAddress"), QString("127.0.0.1"));
            QCOMPARE(values.value("serverSendPort"), QString("5001"));
            QCOMPARE(values.value("serverRecvPort"), QString("5002"));
            QCOMPARE(values.value("id"), Settings::defaultId());
            QCOMPARE(values.value("eventPort"), QString("8087"));
            QCOMPARE(values.value("ioPath"), QString("html"));
            QCOMPARE(values.value("ipcPort"), QString("11223"));
            QVERIFY(values.contains("serverPublicKey"));
            QCOMPARE(values.value("serverPublicKey"), QString());
            // Every address, plain HTTP.
            QCOMPARE(values.value("bindAddress"), QString(""));
            QCOMPARE(values.value("tlsCertificate"), QString(""));
            QCOMPARE(values.value("tlsKey"), QString(""));
            QCOMPARE(values.size(), 11);
        }
        // All eleven keys are on disk, the empty ones written empty so that an
        // installer finds them, and a second start changes neither file.
        QSettings ini(dir.filePath("settings.ini"), QSettings::IniFormat);
        QCOMPARE(ini.allKeys().size(), 11);
        for (const char *key : {"bindAddress", "tlsCertificate", "tlsKey"})
            QCOMPARE(ini.value(key, "NOT_FOUND").toString(), QString(""));
        const QByteArray iniBefore = [&] { QFile f(dir.filePath("settings.ini")); f.open(QIODevice::ReadOnly); return f.readAll(); }();
        const QByteArray dbBefore = [&] { QFile f(dir.filePath("settings.db")); f.open(QIODevice::ReadOnly); return f.readAll(); }();
        { Settings again(dir.path()); }
        QFile iniAfter(dir.filePath("settings.ini")), dbAfter(dir.filePath("settings.db"));
        QVERIFY(iniAfter.open(QIODevice::ReadOnly) && dbAfter.open(QIODevice::ReadOnly));
        QCOMPARE(iniAfter.readAll(), iniBefore);
        QCOMPARE(dbAfter.readAll(), dbBefore);
    }

    void handSetValuesKeptAndNotFoundReplaced()
    {
        QTemporaryDir dir;
        {
            QSettings ini(dir.filePath("settings.ini"), QSettings::IniFormat);
            ini.setValue("serverAddress", "127.0.0.9");
            ini.setValue("eventPort", "NOT_FOUND");
            ini.setValue("ipcPort", "abc");
            ini.setValue("bindAddress", "127.0.0.1");
            ini.setValue("tlsKey", "/etc/korva/key.pem");
        }
        Settings settings(dir.path());
        const QMap<QString, QString> values = settings.iniValues();
        QCOMPARE(values.value("serverAddress"), QString("127.0.0.9"));
        QCOMPARE(values.value("eventPort"), QString("8087"));
        QCOMPARE(values.value("ipcPort"), QString("abc"));  // kept; the reader turns it into 0
        QCOMPARE(values.value("bindAddress"), QString("127.0.0.1"));
        QCOMPARE(values.value("tlsKey"), QString("/etc/korva/key.pem"));
        QCOMPARE(values.value("tlsCertificate"), QString(""));
    }

    // A CURVE key is Z85: it may hold every one of .-:+=^!/*?&<>()[]{}@%$#,
    // which an INI file may read otherwise. Written by hand, with or without
    // quotes, it must come back unchanged.
    void serverPublicKeyReadAsWritten_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("expected");
        const QString specials = QStringLiteral(".-:+=^!/*?&<>()[]{}@%$#Az09abcdefghij");
        QTest::newRow("every Z85 sign, plain") << QByteArray("serverPublicKey=" + specials.toLatin1()) << specials;
        QTest::newRow("every Z85 sign, quoted")
            << QByteArray("serverPublicKey=\"" + specials.toLatin1() + "\"") << specials;
        // (Two @ first would read as one: the key files we make never begin with @.)
        const QString atFirst = QStringLiteral("@(:3h0vUvC.Yc]rz?nmRIlL]w8pdi&VNgQ6t7?x)");
        QTest::newRow("one @ first, a bracket last") << QByteArray("serverPublicKey=" + atFirst.toLatin1()) << atFirst;
        QTest::newRow("spaces around") << QByteArray("serverPublicKey =  rq:rM>}U?@Lns47E1%kR.o@n%FcmmsL/@{H8]yf7  ")
                                       << QStringLiteral("rq:rM>}U?@Lns47E1%kR.o@n%FcmmsL/@{H8]yf7");
    }

    void serverPublicKeyReadAsWritten()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        QFile file(dir.filePath("settings.ini"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[General]\n" + line + "\n");
        file.close();
        Settings settings(dir.path());
        QCOMPARE(settings.iniValues().value("serverPublicKey").trimmed(), expected);
    }

    void streamRowsDecode_data()
    {
        QTest::addColumn<QList<int>>("channels");
        QTest::addColumn<int>("code");
        QTest::addColumn<QList<int>>("readChannels");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("profile");
        QTest::newRow("code 1") << QList<int>{1, 2, 3} << 1 << QList<int>{1, 2, 3} << 1 << 0;
        QTest::newRow("code 5 has no profile") << QList<int>{4} << 5 << QList<int>{4} << 5 << 0;
        QTest::newRow("code 19") << QList<int>{4} << 19 << QList<int>{4} << 19 << 0;
        QTest::newRow("code 20") << QList<int>{4} << 20 << QList<int>{4} << 1 << 0;
        QTest::newRow("code 32") << QList<int>{3, 5} << 32 << QList<int>{3, 5} << 2 << 2;
        QTest::newRow("code 39") << QList<int>{3} << 39 << QList<int>{3} << 2 << 9;
        QTest::newRow("code 47") << QList<int>{3} << 47 << QList<int>{3} << 3 << 7;
        QTest::newRow("no channels read back as channel 0") << QList<int>{} << 0 << QList<int>{0} << 0 << 0;
    }
    void streamRowsDecode()
    {
        QFETCH(QList<int>, channels);
        QFETCH(int, code);
        QTemporaryDir dir;
        Settings settings(dir.path());
        QVERIFY(settings.insertStream(stream(7, channels, code)));
        const QList<StreamInfo> rows = settings.streams();
        QCOMPARE(rows.size(), 1);
        QTEST(rows[0].channels, "readChannels");
        QTEST(rows[0].type, "type");
        QTEST(rows[0].profile, "profile");
        QCOMPARE(rows[0].outPort, 8554);
    }

    void storedChannelText()
    {
        QCOMPARE(Settings::joinChannels({3, 5, 10}), QString("3,5,10"));
        QCOMPARE(Settings::joinChannels({}), QString());
        QCOMPARE(Settings::splitChannels("1,,x,4"), QList<int>({1, 0, 0, 4}));
    }

    void recordsRoundTrip()
    {
        QTemporaryDir dir;
        Settings settings(dir.path());
        DVRInfo dvr{3, "Gate", "127.0.0.1", "admin", "pa'ss"};
        IOInfo io{4, "Board", 3, 2, 80, true, false};
        DoorInfo door{5, "Front", 4, 1, 2, 3000, 1};
        QVERIFY(settings.insertDVR(dvr));
        QVERIFY(settings.insertIO(io));
        QVERIFY(settings.insertDoor(door));
        const DVRInfo d = settings.dvrs().value(0);
        QCOMPARE(d.name, dvr.name);
        QCOMPARE(d.pass, dvr.pass);
        const IOInfo i = settings.ios().value(0);
        QCOMPARE(i.enabled, true);
        QCOMPARE(i.eventsEnabled, false);
        QCOMPARE(i.port, 80);
        const DoorInfo o = settings.doors().value(0);
        QCOMPARE(o.delay, 3000);
        QCOMPARE(o.ncno, 1);
    }

    void duplicateIdIsRefusedAndLogged()
    {
        QTemporaryDir dir;
        Settings settings(dir.path());
        QVERIFY(settings.insertDVR({1, "a", "127.0.0.1", "", ""}));
        LogCapture log;
        QVERIFY(!settings.insertDVR({1, "b", "127.0.0.1", "", ""}));
        QCOMPARE(settings.dvrs().value(0).name, QString("a"));
        QCOMPARE(log.lines().value(0), QString("bool Settings::insertDVR(const DVRInfo&)"));
        QCOMPARE(log.lines().value(1), QString("  Failed: "));
        QVERIFY(log.lines().value(2).startsWith("\"  UNIQUE constraint failed"));
    }

    void cleanDataGoesOnAfterAFailure()
    {
        QTemporaryDir dir;
        Settings settings(dir.path());
        QVERIFY(settings.insertDVR({1, "a", "127.0.0.1", "", ""}));
        QVERIFY(settings.insertStream(stream(2, {1}, 0)));
        QVERIFY(QSqlQuery().exec("DROP TABLE `ios`"));
        LogCapture log;
        settings.cleanData();
        QCOMPARE(log.lines(), QStringList({"void Settings::cleanData()", "  Failed at:", "\"  DELETE FROM `ios`\""}));
        QVERIFY(settings.dvrs().isEmpty());
        QVERIFY(settings.streams().isEmpty());
    }

    void transactionRollsBackAsAWhole()
    {
        QTemporaryDir dir;
        Settings settings(dir.path());
        QVERIFY(settings.insertDVR({1, "old", "127.0.0.1", "", ""}));
        QVERIFY(settings.beginTransaction());
        settings.cleanData();
        QVERIFY(settings.insertDVR({2, "new", "127.0.0.1", "", ""}));
        QVERIFY(settings.rollbackTransaction());
        QCOMPARE(settings.dvrs().size(), 1);
        QCOMPARE(settings.dvrs().value(0).name, QString("old"));

        QVERIFY(settings.beginTransaction());
        settings.cleanData();
        QVERIFY(settings.insertDVR({2, "new", "127.0.0.1", "", ""}));
        QVERIFY(settings.commitTransaction());
        QCOMPARE(settings.dvrs().value(0).name, QString("new"));
    }

    void damagedDatabaseIsMovedAsideAndStoreStartsEmpty_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not a database") << QByteArray(4096, '\x5a');
        // A real header followed by garbage pages: opens, fails the check.
        QTest::newRow("damaged pages") << QByteArray();
    }
    void damagedDatabaseIsMovedAsideAndStoreStartsEmpty()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString path = dir.filePath("settings.db");
        if (content.isEmpty()) {
            {
                Settings healthy(dir.path());
                for (int id = 1; id <= 200; ++id)
                    QVERIFY(healthy.insertDVR({id, QString(200, 'n'), "127.0.0.1", "", ""}));
            }
            QFile db(path);
            QVERIFY(db.open(QIODevice::ReadWrite));
            QVERIFY(db.size() > 8192);
            db.seek(4096);
            db.write(QByteArray(4096, '\x5a'));
            db.close();
        } else {
            QFile db(path);
            QVERIFY(db.open(QIODevice::WriteOnly));
            db.write(content);
            db.close();
        }
        QFile original(path);
        QVERIFY(original.open(QIODevice::ReadOnly));
        const QByteArray damaged = original.readAll();
        original.close();

        LogCapture log;
        Settings settings(dir.path());
        const QStringList moved = QDir(dir.path()).entryList({"settings.db.damaged-*"});
        QCOMPARE(moved.size(), 1);
        QFile kept(dir.filePath(moved.first()));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), damaged);
        QCOMPARE(log.lines().value(0), QString("Settings::Settings(const QString&)"));
        QCOMPARE(log.lines().value(1), QStringLiteral("\"  Damaged database moved aside to %1/%2, starting empty\"")
                                           .arg(dir.path(), moved.first()));
        QVERIFY(!log.contains("bool Settings::createTables()"));
        // The fresh store works: the next push can fill it.
        QCOMPARE(schema().size(), 4);
        QVERIFY(settings.dvrs().isEmpty());
        QVERIFY(settings.insertDVR({1, "a", "127.0.0.1", "", ""}));
        QCOMPARE(settings.dvrs().size(), 1);
    }

    void healthyDatabaseIsNeverTouched()
    {
        QTemporaryDir dir;
        {
            Settings first(dir.path());
            QVERIFY(first.insertDVR({7, "Hall", "127.0.0.1", "", ""}));
        }
        const QDateTime modified = QFileInfo(dir.filePath("settings.db")).lastModified();
        LogCapture log;
        Settings again(dir.path());
        QCOMPARE(again.dvrs().value(0).name, QString("Hall"));
        QCOMPARE(QDir(dir.path()).entryList({"settings.db*"}), QStringList{"settings.db"});
        QCOMPARE(QFileInfo(dir.filePath("settings.db")).lastModified(), modified);
        QVERIFY(!log.contains("Settings::Settings(const QString&)"));
    }
};

QTEST_GUILESS_MAIN(tst_Settings)
#include "tst_settings.moc"
