#include "InstanceLock.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

// The lock of the application folder, in-process: every InstanceLock opens
// the file anew, so two of them contend as two services would.
class tst_InstanceLock : public QObject
{
    Q_OBJECT

    static QByteArray contents(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    void heldUntilReleased()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Service.lock"));
        {
            InstanceLock first(dir.path());
            QVERIFY(first.acquire());
            QVERIFY(first.acquire());  // again: still ours
            QCOMPARE(first.lockedPath(), path);
            QCOMPARE(contents(path), QByteArray::number(qint64(::getpid())) + '\n');
            QCOMPARE(int(QFileInfo(path).permissions() & 0x0077), 0);

            InstanceLock second(dir.path());
            QVERIFY(!second.acquire());
            QCOMPARE(second.errorString(), QStringLiteral("another korva-service (pid %1) runs in %2: it holds %3")
                                               .arg(::getpid())
                                               .arg(dir.path(), path));
            QCOMPARE(contents(path), QByteArray::number(qint64(::getpid())) + '\n');  // left as it was
        }
        // Both gone: the file stays, the lock does not.
        QVERIFY(QFile::exists(path));
        InstanceLock third(dir.path());
        QVERIFY(third.acquire());
    }

    void leftoverFileIsTakenOverAndClosed()
    {
        // A lock file of an earlier run, readable by others: whoever can open
        // it could hold it, so it is closed to them.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Service.lock"));
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("999999999 and more\n");
        old.close();
        QVERIFY(old.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                   | QFileDevice::ReadOther));
        InstanceLock lock(dir.path());
        QVERIFY(lock.acquire());
        QCOMPARE(int(QFileInfo(path).permissions() & 0x0077), 0);
        QCOMPARE(contents(path), QByteArray::number(qint64(::getpid())) + '\n');
    }

    void symlinkIsNotFollowed()
    {
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("elsewhere"));
        QVERIFY(QFile::link(target, dir.filePath(QStringLiteral("Service.lock"))));
        InstanceLock lock(dir.path());
        QVERIFY(!lock.acquire());
        QVERIFY2(lock.errorString().startsWith(QStringLiteral("cannot open %1/Service.lock: ").arg(dir.path())),
                 qPrintable(lock.errorString()));
        QVERIFY(!QFile::exists(target));
    }
};

QTEST_GUILESS_MAIN(tst_InstanceLock)
#include "tst_instancelock.moc"
