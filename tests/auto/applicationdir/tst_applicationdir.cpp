#include "ApplicationDir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class tst_ApplicationDir : public QObject
{
    Q_OBJECT

private slots:
    void fromArgv0()
    {
        QTemporaryDir pathDir, linkDir;
        const QString program = pathDir.filePath("korva-test-program");
        QFile file(program);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        QVERIFY(QFile::link(program, linkDir.filePath("korva-test-program")));
        qputenv("PATH", pathDir.path().toLocal8Bit());

        ApplicationDir::setFromArgv0("/opt/korva/korva-service");
        QCOMPARE(ApplicationDir::path(), QString("/opt/korva"));

        ApplicationDir::setFromArgv0("sub/korva-service");
        QCOMPARE(ApplicationDir::path(), QDir::current().filePath("sub"));

        // A symlink's own folder is the home, not the folder it points into.
        ApplicationDir::setFromArgv0(linkDir.filePath("korva-test-program").toLocal8Bit().constData());
        QCOMPARE(ApplicationDir::path(), linkDir.path());

        // A bare name is found the way the shell found it.
        ApplicationDir::setFromArgv0("korva-test-program");
        QCOMPARE(ApplicationDir::path(), pathDir.path());

        ApplicationDir::setFromArgv0("not-on-the-path");
        QCOMPARE(ApplicationDir::path(), QDir::currentPath());
    }
};

QTEST_GUILESS_MAIN(tst_ApplicationDir)
#include "tst_applicationdir.moc"
