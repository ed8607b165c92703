/*
 * Tests PageFolder, which serves files from a subfolder of an application directory. The temporary
 * tree holds pages, a script, a stylesheet and an oversized page, plus symlinks pointing inside
 * and outside, a directory and a FIFO named like pages, and files beside the subfolder that must
 * stay out of reach. serve() is checked on body and content type, with failures answered as
 * text/plain messages. Other tests cover isSafePath on its own, plain path joining, and a
 * subfolder that does not exist.
 */
#include "PageFolder.h"

#include <QDir>
#include <QFile>
#include <QMimeDatabase>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

bool write(const QString &path, const QByteArray &content)
{
    // Parent folders are created first; the result is true only when every byte was written.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

class TestPageFolder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void filePath();
    void serve_data();
    void serve();
    void isSafePath_data();
    void isSafePath();
    void missingFolder();

private:
    QTemporaryDir m_app;
    QMimeDatabase m_mime;
};

void TestPageFolder::initTestCase()
{
    QVERIFY(m_app.isValid());
    const QString html = m_app.filePath("html");
    QVERIFY(write(html + "/Hall/Gate.html", "<html>gate</html>"));
    QVERIFY(write(html + "/Main Hall/Въезд.html", "<html>entry</html>"));
    QVERIFY(write(html + "/app.js", "var a = 1;"));
    QVERIFY(write(html + "/style.css", "body{}"));
    // 2048 bytes, twice the 1024-byte limit that serve() sets on its folder.
    QVERIFY(write(html + "/big.html", QByteArray(2048, 'x')));
    QVERIFY(write(m_app.filePath("secret.html"), "secret"));
    QVERIFY(write(m_app.filePath("settings.db.html"), "database"));
    QVERIFY(QFile::link(m_app.filePath("secret.html"), html + "/outside.html"));
    // A link to the application root, through which secret.html would be reachable if links were
    // followed out of the folder.
    QVERIFY(QFile::link(m_app.path(), html + "/up"));
    QVERIFY(QFile::link(html + "/Hall/Gate.html", html + "/inside.html"));
    QVERIFY(QDir().mkpath(html + "/folder.html"));
    // Opening a FIFO for reading waits for a writer, so this entry checks that such a name is
    // answered as unreadable and not read.
    QVERIFY(::mkfifo(QFile::encodeName(html + "/pipe.html").constData(), 0600) == 0);
}

void TestPageFolder::filePath()
{
    const PageFolder folder(QStringLiteral("/srv/korva"), QStringLiteral("html"));
    // filePath joins root, subfolder and request with slashes and does not normalise them, hence
    // the double slash.
    QCOMPARE(folder.filePath("/Hall/Gate.html"), QStringLiteral("/srv/korva/html//Hall/Gate.html"));
}

void TestPageFolder::serve_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("type");

    const QByteArray plain = "text/plain";
    auto missing = [](const QString &path) {
        return ("Requested file " + path + " couldn't be found !").toUtf8();
    };
    auto unreadable = [](const QString &path) {
        return ("Requested file " + path + " couldn't be open for reading !").toUtf8();
    };
    QTest::newRow("page") << "/Hall/Gate.html" << QByteArray("<html>gate</html>") << QByteArray("text/html");
    QTest::newRow("names with a space and beyond ASCII")
        << QString::fromUtf8("/Main Hall/Въезд.html") << QByteArray("<html>entry</html>") << QByteArray("text/html");
    QTest::newRow("script") << "/app.js" << QByteArray("var a = 1;") << QByteArray("application/javascript");
    QTest::newRow("style") << "/style.css" << QByteArray("body{}") << QByteArray("text/css");
    QTest::newRow("link inside the folder") << "/inside.html" << QByteArray("<html>gate</html>")
                                            << QByteArray("text/html");
    QTest::newRow("missing") << "/Hall/Door.html" << missing("/Hall/Door.html") << plain;
    // A traversal attempt gets the same answer as a file that does not exist.
    QTest::newRow("traversal") << "/../secret.html" << missing("/../secret.html") << plain;
    QTest::newRow("traversal deeper") << "/Hall/../../settings.db.html" << missing("/Hall/../../settings.db.html")
                                      << plain;
    QTest::newRow("backslash") << "/Hall\\Gate.html" << missing("/Hall\\Gate.html") << plain;
    // The path is 21 characters with an embedded NUL. The expected body is 15 + 21 + 20 = 56
    // bytes, and the explicit length keeps the NUL and the text after it.
    QTest::newRow("NUL") << QString::fromUtf8("/Hall/Gate.html\0.html", 21)
                         << QByteArray("Requested file /Hall/Gate.html\0.html couldn't be found !", 56) << plain;
    QTest::newRow("link to a file outside") << "/outside.html" << missing("/outside.html") << plain;
    QTest::newRow("link to a folder outside") << "/up/secret.html" << missing("/up/secret.html") << plain;
    QTest::newRow("a folder") << "/folder.html" << unreadable("/folder.html") << plain;
    QTest::newRow("a pipe") << "/pipe.html" << unreadable("/pipe.html") << plain;
    // A file over the size limit gets the unreadable message, like the folder and the pipe.
    QTest::newRow("above the size limit") << "/big.html" << unreadable("/big.html") << plain;
}

void TestPageFolder::serve()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, type);
    PageFolder folder(m_app.path(), QStringLiteral("html"));
    // Every row uses the 1024-byte limit, which big.html exceeds and the small files stay under.
    folder.setMaxFileSize(1024);
    const PageFolder::Reply reply = folder.serve(path, m_mime);
    QCOMPARE(reply.body, body);
    QCOMPARE(reply.contentType, type);
}

void TestPageFolder::isSafePath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("safe");
    QTest::newRow("plain") << "/a/b.html" << true;
    QTest::newRow("dots in a name") << "/a/..b.html" << true;
    // Only ".." segments are refused; a lone "." and names that merely begin with dots are
    // allowed.
    QTest::newRow("dot segment") << "/./b.html" << true;
    QTest::newRow("dot-dot segment") << "/a/../b.html" << false;
    QTest::newRow("dot-dot at the end") << "/a/.." << false;
    QTest::newRow("backslash") << "/a\\b.html" << false;
    QTest::newRow("NUL") << QString(QStringLiteral("/a") + QChar(0) + QStringLiteral(".html")) << false;
}

void TestPageFolder::isSafePath()
{
    QFETCH(QString, path);
    QFETCH(bool, safe);
    QCOMPARE(PageFolder::isSafePath(path), safe);
}

void TestPageFolder::missingFolder()
{
    // A subfolder that does not exist gives the ordinary not-found answer.
    const PageFolder folder(m_app.path(), QStringLiteral("nothing-here"));
    QCOMPARE(folder.serve("/Hall/Gate.html", m_mime).body,
             QByteArray("Requested file /Hall/Gate.html couldn't be found !"));
}

QTEST_GUILESS_MAIN(TestPageFolder)
#include "tst_pagefolder.moc"
