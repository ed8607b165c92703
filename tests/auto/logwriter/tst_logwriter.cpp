/*
 * Checks LogWriter, which writes each message as one UTF-8 line ending in a line feed, and
 * Log::messageHandler, which sends qDebug output to such a file. At construction a non-empty
 * existing log becomes the previous file, the path plus .1. While writing, a file grown past the
 * size limit (3145728 bytes unless the constructor gives one) is moved whole to .1 before the next
 * line. An optional mirror descriptor gets every line with a <n> priority prefix, and writes from
 * several threads must keep lines whole.
 */
#include "LogWriter.h"

#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <sys/socket.h>
#include <unistd.h>

class tst_LogWriter : public QObject
{
    Q_OBJECT

private:
    // Returns the file's bytes; a file that cannot be opened gives an empty result.
    static QByteArray read(const QString &path)
    {
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }
    // Pads the file with x bytes up to size, which must not be smaller than the file already is.
    static void growTo(const QString &path, qint64 size)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append));
        QVERIFY(file.write(QByteArray(int(size - file.size()), 'x')) >= 0);
    }

private slots:
    void startsEmptyOverOldLog()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("Service.txt");
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("lines of an earlier run\n");
        old.close();

        LogWriter writer(path);
        writer.write(QStringLiteral("first"));
        // The writer starts a fresh file rather than appending to the old one.
        QCOMPARE(read(path), QByteArray("first\n"));
        // The earlier run's log, which may tell why it ended, is kept.
        QCOMPARE(read(path + ".1"), QByteArray("lines of an earlier run\n"));
    }

    void previousFileAtStart_data()
    {
        QTest::addColumn<QByteArray>("current");  // "-" for no file
        QTest::addColumn<QByteArray>("older");    // "-" for no file
        QTest::addColumn<QByteArray>("kept");     // "-" for no file
        QTest::newRow("first run ever") << QByteArray("-") << QByteArray("-") << QByteArray("-");
        QTest::newRow("replaces an older previous") << QByteArray("run 2\n") << QByteArray("run 1\n")
                                                    << QByteArray("run 2\n");
        // An empty current log is not moved, so it does not replace a previous file that has
        // content.
        QTest::newRow("an empty log keeps the older previous") << QByteArray("") << QByteArray("run 1\n")
                                                               << QByteArray("run 1\n");
        // Even a log over the limit is moved unchanged at start, not cut down.
        QTest::newRow("an oversized log is kept whole") << QByteArray(3145729 + 10, 'y') << QByteArray("-")
                                                        << QByteArray(3145729 + 10, 'y');
    }
    void previousFileAtStart()
    {
        QFETCH(QByteArray, current);
        QFETCH(QByteArray, older);
        QFETCH(QByteArray, kept);
        QTemporaryDir dir;
        const QString path = dir.filePath("Service.txt");
        // Writes the file only when its bytes are not the - marker.
        auto put = [](const QString &file, const QByteArray &bytes) {
            if (bytes == "-")
                return;
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QCOMPARE(f.write(bytes), qint64(bytes.size()));
        };
        put(path, current);
        put(path + ".1", older);

        LogWriter writer(path);
        writer.write(QStringLiteral("new run"));
        QCOMPARE(read(path), QByteArray("new run\n"));
        if (kept == "-")
            QVERIFY(!QFile::exists(path + ".1"));
        else
            QCOMPARE(read(path + ".1"), kept);
    }

    void rotation_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("discarded");
        // The limit is checked before each write: at exactly 3145728 bytes the file stays and
        // grows by the five bytes of "next\n", while one byte more sends it to .1.
        QTest::newRow("exactly the limit stays") << qint64(3145728) << false;
        QTest::newRow("one byte over moves to .1") << qint64(3145729) << true;
    }
    void rotation()
    {
        QFETCH(qint64, size);
        QFETCH(bool, discarded);
        QTemporaryDir dir;
        const QString path = dir.filePath("Service.txt");
        LogWriter writer(path);
        writer.write(QStringLiteral("a"));
        growTo(path, size);
        QCOMPARE(QFileInfo(path).size(), size);

        writer.write(QStringLiteral("next"));
        const QByteArray content = read(path);
        if (discarded) {
            QCOMPARE(content, QByteArray("next\n"));
            // The full file is kept whole as the previous one.
            const QByteArray previous = read(path + ".1");
            QCOMPARE(previous.size(), int(size));
            // The a line written first still opens the moved file, followed by the padding.
            QVERIFY(previous.startsWith("a\nxx"));
            // The writer goes on in the fresh file.
            writer.write(QStringLiteral("after"));
            QCOMPARE(read(path), QByteArray("next\nafter\n"));
        } else {
            QVERIFY(!QFile::exists(path + ".1"));
            QCOMPARE(content.size(), int(size) + 5);
            QVERIFY(content.startsWith("a\nx"));
            QVERIFY(content.endsWith("xxnext\n"));
        }
    }

    void secondRotationReplacesThePreviousFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("Service.txt");
        // A limit of 64 with growth to 65 forces a rotation before the second and the third
        // writes; only one previous file is kept, so the first generation is gone.
        LogWriter writer(path, 64);
        writer.write(QStringLiteral("first generation"));
        growTo(path, 65);
        writer.write(QStringLiteral("second generation"));
        growTo(path, 65);
        writer.write(QStringLiteral("third generation"));
        QCOMPARE(read(path), QByteArray("third generation\n"));
        QVERIFY(read(path + ".1").startsWith("second generation\n"));
        QVERIFY(!QFile::exists(path + ".2"));
    }

    void writesUtf8()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("Service.txt");
        LogWriter writer(path);
        // Non-ASCII text is stored as its UTF-8 bytes.
        writer.write(QStringLiteral("Tür ü €"));
        QCOMPARE(read(path), QStringLiteral("Tür ü €\n").toUtf8());
    }

    void unwritableFolderDropsMessages()
    {
        LogWriter writer(QStringLiteral("/nonexistent-folder/Service.txt"));
        writer.write(QStringLiteral("dropped"));  // must not crash
        // No file or folder is created for the path.
        QVERIFY(!QFile::exists(QStringLiteral("/nonexistent-folder/Service.txt")));
    }

    void linesFromTwoThreadsNeverInterleave()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("Service.txt");
        // A small limit makes discards happen while both threads write.
        LogWriter writer(path, 64 * 1024);
        const int perThread = 5000;
        // The two lines differ in length and letter, so a mixed or cut line cannot equal either
        // one.
        const QString lineA = QString(100, QLatin1Char('A'));
        const QString lineB = QString(150, QLatin1Char('B'));
        auto run = [&](const QString &line) {
            // line is copied into the thread's lambda, while writer is shared by reference.
            return QThread::create([&writer, line] {
                for (int i = 0; i < perThread; ++i)
                    writer.write(line);
            });
        };
        QScopedPointer<QThread> a(run(lineA)), b(run(lineB));
        a->start();
        b->start();
        QVERIFY(a->wait(60000));
        QVERIFY(b->wait(60000));

        // Only the current file is checked; lines a rotation moved to .1 are not read.
        const QList<QByteArray> lines = read(path).split('\n');
        QVERIFY(lines.size() > 2);
        QVERIFY(lines.last().isEmpty());  // ends in a line feed
        for (int i = 0; i < lines.size() - 1; ++i)
            QVERIFY2(lines[i] == lineA.toLatin1() || lines[i] == lineB.toLatin1(), lines[i].left(40).constData());
    }

    void mirrorGetsEveryLineWithItsPriority()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("Service.txt");
        int fds[2];
        // A connected socket pair: the writer gets one end as its mirror and the test reads the
        // other.
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        LogWriter writer(path);
        writer.setMirror(fds[0]);
        writer.write(QStringLiteral("Service started"));
        writer.write(QStringLiteral("a warning"), QtWarningMsg);
        writer.write(QStringLiteral("Tür"), QtCriticalMsg);
        ::close(fds[0]);
        QByteArray mirrored;
        char buffer[256];
        // Reads until read returns 0 at end of stream or fails.
        for (ssize_t n; (n = ::read(fds[1], buffer, sizeof buffer)) > 0;)
            mirrored.append(buffer, int(n));
        ::close(fds[1]);
        // Default messages carry <7>, warnings <4> and critical ones <3>, each line in UTF-8
        // ending in a line feed.
        QCOMPARE(mirrored, QStringLiteral("<7>Service started\n<4>a warning\n<3>Tür\n").toUtf8());
        // The file's lines stay as they are.
        QCOMPARE(read(path), QStringLiteral("Service started\na warning\nTür\n").toUtf8());
    }

    void mirrorStillGetsLinesWithoutALogFile()
    {
        int fds[2];
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        LogWriter writer(QStringLiteral("/nonexistent-folder/Service.txt"));
        writer.setMirror(fds[0]);
        writer.write(QStringLiteral("only here"));
        ::close(fds[0]);
        char buffer[64];
        // One read is enough for the short line, and a failed read counts as no bytes.
        const ssize_t n = ::read(fds[1], buffer, sizeof buffer);
        ::close(fds[1]);
        QCOMPARE(QByteArray(buffer, int(qMax<ssize_t>(n, 0))), QByteArray("<7>only here\n"));
    }

    void handlerWritesLiteralsPlainAndComposedTextsQuoted()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("Service.txt");
        Log::setFilePath(path);
        QtMessageHandler previous = qInstallMessageHandler(Log::messageHandler);
        // A string literal is written plain, while QDebug quotes a QString. QDebug's automatic
        // space between items, added to the literal's own trailing space, gives two spaces before
        // the empty list's ().
        qDebug() << "Service started";
        qDebug() << QStringLiteral("Starting %1").arg(QStringLiteral("abc"));
        qDebug() << "Args: " << QStringList();
        // Restores the earlier handler so that later output is not written to this file.
        qInstallMessageHandler(previous);
        QCOMPARE(read(path), QByteArray("Service started\n\"Starting abc\"\nArgs:  ()\n"));
    }
};

QTEST_GUILESS_MAIN(tst_LogWriter)
#include "tst_logwriter.moc"
