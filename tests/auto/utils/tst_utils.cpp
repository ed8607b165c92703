/*
 * Tests the file helpers in Utils. writeFile must create missing folders, replace a file whole by
 * rename and leave folders alone. removeFile removes plain files only, and cleanDir empties a
 * folder except for the names it is given, logging each removal. Each slot works in its own
 * QTemporaryDir, which is removed when the slot ends.
 */
#include "Utils.h"

#include "LogCapture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Ignores a failed open and then returns an empty array.
QByteArray read(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}
void touch(const QString &path, const QByteArray &content = "x")
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(content);
}
} // namespace

class tst_Utils : public QObject
{
    Q_OBJECT

private slots:
    void writeFile_data()
    {
        QTest::addColumn<QString>("relPath");
        QTest::addColumn<QString>("existing");
        QTest::addColumn<QString>("content");
        QTest::newRow("creates two missing folders") << "a/b/page.html" << QString() << "<p>ü</p>";
        QTest::newRow("replaces a longer file entirely") << "page.html" << "old old old old" << "new";
        QTest::newRow("empty text leaves an empty file") << "page.html" << "old" << "";
    }
    void writeFile()
    {
        QFETCH(QString, relPath);
        QFETCH(QString, existing);
        QFETCH(QString, content);
        QTemporaryDir dir;
        const QString path = dir.filePath(relPath);
        // A null existing means no file beforehand; an empty one would still create the file.
        if (!existing.isNull())
            touch(path, existing.toUtf8());
        Utils::writeFile(path, content);
        QVERIFY(QFile::exists(path));
        QCOMPARE(read(path), content.toUtf8());  // UTF-8, no BOM, no added line end
    }

    void writeFileReplacesByRename()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("Hall/Gate.html");
        Utils::writeFile(path, "<p>old page</p>");
        // A reader that opened the page before the rewrite reads the old
        // page whole; a rewrite in place would cut it under its feet.
        QFile reader(path);
        QVERIFY(reader.open(QIODevice::ReadOnly));
        Utils::writeFile(path, "<p>new</p>");
        // The reader still holds the old file after the rename, so it reads the old bytes whole.
        QCOMPARE(reader.readAll(), QByteArray("<p>old page</p>"));
        QCOMPARE(read(path), QByteArray("<p>new</p>"));
        // Nothing but the page is left in its folder.
        QCOMPARE(QDir(dir.filePath("Hall")).entryList(QDir::Files | QDir::Hidden), QStringList{"Gate.html"});
    }

    void writeFileOnAFolderWritesNothing()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir("folder"));
        // writeFile on a folder's path leaves the folder in place.
        Utils::writeFile(dir.filePath("folder"), "text");
        QVERIFY(QFileInfo(dir.filePath("folder")).isDir());
    }

    void removeFile()
    {
        QTemporaryDir dir;
        Utils::removeFile(dir.filePath("nothing-here"));  // quietly nothing
        touch(dir.filePath("a.txt"));
        Utils::removeFile(dir.filePath("a.txt"));
        QVERIFY(!QFile::exists(dir.filePath("a.txt")));
        QVERIFY(QDir(dir.path()).mkdir("sub"));
        // removeFile leaves a folder in place.
        Utils::removeFile(dir.filePath("sub"));
        QVERIFY(QFileInfo(dir.filePath("sub")).isDir());
    }

    void cleanDirKeepsOnlyNamedEntries()
    {
        QTemporaryDir dir;
        touch(dir.filePath("a.txt"));
        touch(dir.filePath("b.txt"));
        // Names are matched exactly: B.TXT is removed although b.txt is kept.
        touch(dir.filePath("B.TXT"));
        QVERIFY(QDir(dir.path()).mkpath("sub/deeper"));
        touch(dir.filePath("sub/deeper/c.txt"));

        TestSupport::LogCapture log;
        Utils::cleanDir(dir.path(), {"b.txt"});
        // The log is read right after cleanDir, before anything else can log.
        const QStringList captured = log.lines();

        QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList({"b.txt"}));
        // Captured log lines carry quotes around the message.
        QVERIFY(captured.contains(QString("\"Removing file: %1/a.txt\"").arg(dir.path())));
        QVERIFY(captured.contains(QString("\"Removing file: %1/B.TXT\"").arg(dir.path())));
        QVERIFY(captured.contains(QString("\"Removing dir recursively: %1/sub\"").arg(dir.path())));
    }

    void cleanDirRemovesALinkNotWhatItPointsTo()
    {
        QTemporaryDir outside, dir;
        touch(outside.filePath("precious.txt"));
        QVERIFY(QFile::link(outside.path(), dir.filePath("link")));
        Utils::cleanDir(dir.path(), {});
        // The link itself is removed, while the folder it pointed to keeps its file.
        QVERIFY(!QFileInfo(dir.filePath("link")).isSymLink());
        QVERIFY(QFile::exists(outside.filePath("precious.txt")));
    }
};

QTEST_GUILESS_MAIN(tst_Utils)
#include "tst_utils.moc"
