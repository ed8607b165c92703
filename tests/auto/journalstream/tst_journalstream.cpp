#include "JournalStream.h"

#include <QTemporaryFile>
#include <QThread>
#include <QtTest>

#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

class tst_JournalStream : public QObject
{
    Q_OBJECT

private slots:
    void names_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("matches");
        // The file is device 64769, inode 1234567.
        QTest::newRow("the same file") << QByteArray("64769:1234567") << true;
        QTest::newRow("another inode") << QByteArray("64769:1234568") << false;
        QTest::newRow("another device") << QByteArray("64770:1234567") << false;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("no inode") << QByteArray("64769:") << false;
        QTest::newRow("no device") << QByteArray(":1234567") << false;
        QTest::newRow("no colon") << QByteArray("647691234567") << false;
        QTest::newRow("three parts") << QByteArray("64769:1234567:1") << false;
        QTest::newRow("sign") << QByteArray("+64769:1234567") << false;
        QTest::newRow("space") << QByteArray("64769: 1234567") << false;
        QTest::newRow("hex") << QByteArray("0xfd01:1234567") << false;
        QTest::newRow("overflow") << QByteArray("64769:99999999999999999999999") << false;
    }
    void names()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, matches);
        QCOMPARE(JournalStream::names(value, dev_t(64769), ino_t(1234567)), matches);
    }

    void entry_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("entry");
        QTest::newRow("debug") << int(QtDebugMsg) << QByteArray("Service started") << QByteArray("<7>Service started\n");
        QTest::newRow("info") << int(QtInfoMsg) << QByteArray("x") << QByteArray("<6>x\n");
        QTest::newRow("warning") << int(QtWarningMsg) << QByteArray("x") << QByteArray("<4>x\n");
        QTest::newRow("critical") << int(QtCriticalMsg) << QByteArray("x") << QByteArray("<3>x\n");
        QTest::newRow("fatal") << int(QtFatalMsg) << QByteArray("x") << QByteArray("<2>x\n");
        QTest::newRow("empty") << int(QtDebugMsg) << QByteArray() << QByteArray("<7>\n");
        QTest::newRow("line feed inside") << int(QtWarningMsg) << QByteArray("a\nb") << QByteArray("<4>a\n<4>b\n");
    }
    void entry()
    {
        QFETCH(int, type);
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, entry);
        QCOMPARE(JournalStream::entry(QtMsgType(type), line), entry);
    }

    void standardErrorIsJournalOnlyWhenTheVariableNamesIt()
    {
        const int saved = ::dup(STDERR_FILENO);
        QVERIFY(saved >= 0);
        QTemporaryFile file;
        QVERIFY(file.open());
        QVERIFY(::dup2(file.handle(), STDERR_FILENO) >= 0);
        struct stat st;
        QVERIFY(::fstat(STDERR_FILENO, &st) == 0);
        const QByteArray right = QByteArray::number(qulonglong(st.st_dev)) + ':' + QByteArray::number(qulonglong(st.st_ino));
        const QByteArray wrong = QByteArray::number(qulonglong(st.st_dev)) + ':' + QByteArray::number(qulonglong(st.st_ino) + 1);

        const QByteArray before = qgetenv("JOURNAL_STREAM");
        qunsetenv("JOURNAL_STREAM");
        const bool unset = JournalStream::standardErrorIsJournal();
        qputenv("JOURNAL_STREAM", wrong);
        const bool other = JournalStream::standardErrorIsJournal();
        qputenv("JOURNAL_STREAM", right);
        const bool same = JournalStream::standardErrorIsJournal();

        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        if (before.isNull())
            qunsetenv("JOURNAL_STREAM");
        else
            qputenv("JOURNAL_STREAM", before);
        QVERIFY(!unset);
        QVERIFY(!other);
        QVERIFY(same);
    }

    void writeSendsAllToASocketAndAFile()
    {
        // Larger than a socket buffer: the writer goes on after short writes.
        const QByteArray big = JournalStream::entry(QtDebugMsg, QByteArray(1 << 20, 'z'));
        int fds[2];
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        QByteArray received;
        QThread *reader = QThread::create([&] {
            char buffer[65536];
            for (ssize_t n; (n = ::read(fds[1], buffer, sizeof buffer)) > 0;)
                received.append(buffer, int(n));
        });
        reader->start();
        QVERIFY(JournalStream::write(fds[0], big));
        ::close(fds[0]);
        QVERIFY(reader->wait(30000));
        delete reader;
        ::close(fds[1]);
        QCOMPARE(received.size(), big.size());
        QCOMPARE(received, big);

        QTemporaryFile file;
        QVERIFY(file.open());
        QVERIFY(JournalStream::write(file.handle(), QByteArray("<7>to a file\n")));
        QVERIFY(file.seek(0));
        QCOMPARE(file.readAll(), QByteArray("<7>to a file\n"));
    }

    void closedPeerLosesTheLineWithoutASignal()
    {
        int fds[2];
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ::close(fds[1]);
        // SIGPIPE would end the test program here.
        const bool written = JournalStream::write(fds[0], QByteArray("<7>nobody listens\n"));
        ::close(fds[0]);
        QVERIFY(!written);
    }
};

QTEST_GUILESS_MAIN(tst_JournalStream)
#include "tst_journalstream.moc"
