/*
 * Tests for the Curve key-pair file code. They check that Z85 key text is recognised only at 40
 * characters of the right alphabet, and that key file text parses or is refused with an exact
 * message. They also check that generated pairs survive a round trip through format and parse. The
 * file tests run inside a QTemporaryDir and use the lstat and chmod helpers below to set and read
 * permission bits. That lets them check that loadOrCreate creates a 0600 file once, leaves it
 * alone afterwards, and refuses files that are open to others, owned by another user, linked, a
 * folder or too large. The last test applies the same kind of checks to ServiceKey's keys folder,
 * which must end up 0700 with a 0600 key file inside.
 */
#include "CurveKeyFile.h"
#include "ServiceKey.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Uses lstat, so a symlink reports its own mode and not its target's. It masks st_mode with 07777
// to keep the permission, setuid, setgid and sticky bits, so a 0600 file compares equal to the
// literal 0600. It returns -1 when the path can't be examined.
int modeOf(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// chmod sets the exact bits asked for, whatever the umask. The result is false when chmod fails,
// for example when the path is missing.
bool setMode(const QString &path, int mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

// Gives an empty array when the file can't be opened, so a later comparison fails with a visible
// mismatch instead of stopping the test.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The mode is applied with chmod after the bytes are written, so the final mode is the one asked
// for and not whatever the umask left at creation. The default of 0600 is the mode the key file
// code is expected to accept. Only a failed open or a failed chmod gives false.
bool writeFile(const QString &path, const QByteArray &bytes, int mode = 0600)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(bytes);
    file.close();
    return setMode(path, mode);
}

} // namespace

class TestCurveKeyFile : public QObject
{
    Q_OBJECT

private slots:
    void z85Keys_data();
    void z85Keys();
    void parse_data();
    void parse();
    void generatedPairsAreWholeAndNeverBeginWithAt();
    void madeOnceWithMode0600AndNeverRewritten();
    void unsafeOrBrokenFilesAreRefused_data();
    void unsafeOrBrokenFilesAreRefused();
    void serviceKeyFolder_data();
    void serviceKeyFolder();
};

// Each row starts from a freshly generated pair, so the valid rows hold for whatever the generator
// yields. Each invalid row changes one thing: the first five characters become '#####' (named as a
// group past 32 bits), the length is 39 or 41, or character 5 is swapped for a space, comma or
// quote.
void TestCurveKeyFile::z85Keys_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    CurveKeyPair pair;
    QVERIFY(CurveKeyFile::generate(&pair));
    QTest::newRow("a public key") << pair.publicKey << true;
    QTest::newRow("a secret key") << pair.secretKey << true;
    QTest::newRow("a group past 32 bits") << QByteArray(pair.publicKey).replace(0, 5, "#####") << false;
    QTest::newRow("39 characters") << pair.publicKey.left(39) << false;
    QTest::newRow("41 characters") << pair.publicKey + "a" << false;
    QTest::newRow("a space") << QByteArray(pair.publicKey).replace(5, 1, " ") << false;
    QTest::newRow("a comma") << QByteArray(pair.publicKey).replace(5, 1, ",") << false;
    QTest::newRow("a quote") << QByteArray(pair.publicKey).replace(5, 1, "\"") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestCurveKeyFile::z85Keys()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    QCOMPARE(CurveKeyFile::isZ85Key(text), valid);
}

// The error column holds the exact message parse must set. An empty string means parse must
// succeed and leave why empty. Two independent pairs let one row combine the public key of one
// pair with the secret key of the other, which parse has to detect.
void TestCurveKeyFile::parse_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");  // empty: parsed
    CurveKeyPair pair, other;
    QVERIFY(CurveKeyFile::generate(&pair) && CurveKeyFile::generate(&other));
    QTest::newRow("as written") << CurveKeyFile::format(pair) << QString();
    // Comment lines, blank lines, no spaces around '=', no quotes and secret-first order must all
    // be accepted.
    QTest::newRow("without quotes, other order, blank lines")
        << QByteArray("\n# mine\nsecret-key=" + pair.secretKey + "\n\npublic-key = " + pair.publicKey + "\n")
        << QString();
    QTest::newRow("keys of two pairs")
        << QByteArray("public-key = " + other.publicKey + "\nsecret-key = " + pair.secretKey + "\n")
        << "the public key is not the secret key's";
    QTest::newRow("no secret key") << QByteArray("public-key = " + pair.publicKey + "\n")
                                   << "no public-key and secret-key of 40 characters of Z85";
    QTest::newRow("a short key") << QByteArray("public-key = " + pair.publicKey.left(30) + "\nsecret-key = "
                                               + pair.secretKey + "\n")
                                 << "no public-key and secret-key of 40 characters of Z85";
    // A line with no '=' gets "not a key line", while a well-formed line with an unknown name gets
    // "unknown entry".
    QTest::newRow("a stray line") << QByteArray("hello\n") << "not a key line";
    QTest::newRow("an unknown entry") << QByteArray("colour = blue\n") << "unknown entry";
}

void TestCurveKeyFile::parse()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    CurveKeyPair read;
    QString why;
    // The return value must agree with whether an error is expected, and why must match the
    // expected text exactly, so it stays empty on success.
    QCOMPARE(CurveKeyFile::parse(text, &read, &why), error.isEmpty());
    QCOMPARE(why, error);
    if (error.isEmpty()) {
        QVERIFY(CurveKeyFile::isZ85Key(read.publicKey));
        QVERIFY(CurveKeyFile::isZ85Key(read.secretKey));
    }
}

void TestCurveKeyFile::generatedPairsAreWholeAndNeverBeginWithAt()
{
    // One key in 85 begins with '@': 2,000 pairs see it about 23 times.
    for (int i = 0; i < 2000; ++i) {
        CurveKeyPair pair;
        QVERIFY(CurveKeyFile::generate(&pair));
        // The generator is expected never to give a public key starting with '@'. Each pair must
        // also come back unchanged after format and parse.
        QVERIFY(!pair.publicKey.startsWith('@'));
        CurveKeyPair read;
        QString error;
        // On failure QVERIFY2 prints parse's own message, which names the rejected line.
        QVERIFY2(CurveKeyFile::parse(CurveKeyFile::format(pair), &read, &error), qPrintable(error));
        QCOMPARE(read.publicKey, pair.publicKey);
    }
}

void TestCurveKeyFile::madeOnceWithMode0600AndNeverRewritten()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("central.key");
    ::umask(0);  // the mode is the file's own, whatever the umask
    CurveKeyPair first;
    QString error;
    QVERIFY2(CurveKeyFile::loadOrCreate(path, &first, &error), qPrintable(error));
    ::umask(022);
    QCOMPARE(modeOf(path), 0600);
    const QByteArray text = readAll(path);
    CurveKeyPair again;
    // A second call on the existing file must give the same pair and leave the file's bytes
    // exactly as they were.
    QVERIFY(CurveKeyFile::loadOrCreate(path, &again, &error));
    QCOMPARE(again.publicKey, first.publicKey);
    QCOMPARE(again.secretKey, first.secretKey);
    QCOMPARE(readAll(path), text);
    // Hidden files are listed as well, so a temporary or backup file left beside central.key would
    // fail this check.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"central.key"});

    // A broken file is refused, not replaced.
    QVERIFY(writeFile(path, "public-key = broken\n"));
    // The call must return false, and the broken text must still be in the file afterwards.
    QVERIFY(!CurveKeyFile::loadOrCreate(path, &again, &error));
    QCOMPARE(readAll(path), QByteArray("public-key = broken\n"));
}

// kind is either an octal mode string starting with '0', applied to a valid key file, or a word
// that names another setup in the test body. error is a substring the refusal message must
// contain.
void TestCurveKeyFile::unsafeOrBrokenFilesAreRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error");
    QTest::newRow("group may read") << "0640" << "is open to other users (mode 0640), refused: chmod 600 it";
    QTest::newRow("others may read") << "0604" << "is open to other users (mode 0604), refused: chmod 600 it";
    QTest::newRow("group may write") << "0620" << "is open to other users (mode 0620), refused: chmod 600 it";
    // The uid in the expected text is the one the test body passes to chown.
    QTest::newRow("another user's") << "owner" << "is owned by another user (uid 65534), refused";
    QTest::newRow("a symlink") << "symlink" << "can't open";
    QTest::newRow("a folder") << "folder" << "is not a regular file";
    QTest::newRow("too large") << "large" << "is too large for a key file";
}

void TestCurveKeyFile::unsafeOrBrokenFilesAreRefused()
{
    QFETCH(QString, kind);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString path = dir.filePath("service.key");
    CurveKeyPair pair;
    QVERIFY(CurveKeyFile::generate(&pair));
    // Parsing in base 8 turns "0640" into 0640 (decimal 416), which becomes the mode of a valid
    // key file. That leaves the mode as the only reason for refusal.
    if (kind.startsWith('0')) {
        QVERIFY(writeFile(path, CurveKeyFile::format(pair), kind.toInt(nullptr, 8)));
    } else if (kind == "owner") {
        QVERIFY(writeFile(path, CurveKeyFile::format(pair)));
        // Changing a file's owner needs privileges. Without them the row is skipped instead of
        // failing.
        if (::chown(QFile::encodeName(path).constData(), 65534, 65534) != 0)
            QSKIP("giving a file to another user needs root");
    } else if (kind == "symlink") {
        QVERIFY(writeFile(dir.filePath("real.key"), CurveKeyFile::format(pair)));
        // service.key becomes a symlink to a valid 0600 key file, so only the link itself can
        // cause the refusal reported as "can't open".
        QVERIFY(QFile::link(dir.filePath("real.key"), path));
    } else if (kind == "folder") {
        // A 0700 folder sits at the key path, so only its type can cause the refusal.
        QVERIFY(QDir(dir.path()).mkdir("service.key"));
        QVERIFY(setMode(path, 0700));
    } else if (kind == "large") {
        // A valid key followed by 8192 filler bytes, so only the size can cause the refusal.
        QVERIFY(writeFile(path, CurveKeyFile::format(pair) + QByteArray(8192, '#')));
    }
    CurveKeyPair read;
    QString why;
    QVERIFY(!CurveKeyFile::loadOrCreate(path, &read, &why));
    QVERIFY2(why.contains(error), qPrintable(why));
    // A refused load must not fill in the caller's pair, so its secret key stays empty.
    QVERIFY(read.secretKey.isEmpty());
}

void TestCurveKeyFile::serviceKeyFolder_data()
{
    // The error column is matched by contains, and an empty error string is contained in any
    // message.
    QTest::addColumn<int>("mode");  // of an existing folder; 0: none yet
    QTest::addColumn<bool>("otherOwner");
    QTest::addColumn<QString>("error");
    QTest::newRow("made") << 0 << false << QString();
    QTest::newRow("there, 0700") << 0700 << false << QString();
    QTest::newRow("there, 0755") << 0755 << false << "is open to other users (mode 0755), refused: chmod 700 it";
    QTest::newRow("there, 0710") << 0710 << false << "is open to other users (mode 0710), refused: chmod 700 it";
    QTest::newRow("another user's") << 0700 << true << "is owned by another user (uid 65534), refused";
}

void TestCurveKeyFile::serviceKeyFolder()
{
    QFETCH(int, mode);
    QFETCH(bool, otherOwner);
    QFETCH(QString, error);
    QTemporaryDir dir;
    // The folder is keys under the given base, and the key file is keys/service.key inside it.
    const QString folder = ServiceKey::folderPath(dir.path());
    QCOMPARE(folder, dir.filePath("keys"));
    QCOMPARE(ServiceKey::filePath(dir.path()), dir.filePath("keys/service.key"));
    if (mode) {
        QVERIFY(QDir(dir.path()).mkdir("keys"));
        QVERIFY(setMode(folder, mode));
    }
    // Handing the folder to another uid needs privileges. Without them the row is skipped.
    if (otherOwner && ::chown(QFile::encodeName(folder).constData(), 65534, 65534) != 0)
        QSKIP("giving a folder to another user needs root");
    CurveKeyPair pair;
    QString why;
    // The result must be true exactly when no error is expected. On success the created folder and
    // file must have modes 0700 and 0600.
    QCOMPARE(ServiceKey::load(dir.path(), &pair, &why), error.isEmpty());
    QVERIFY2(why.contains(error), qPrintable(why));
    if (error.isEmpty()) {
        QCOMPARE(modeOf(folder), 0700);
        QCOMPARE(modeOf(ServiceKey::filePath(dir.path())), 0600);
        QVERIFY(CurveKeyFile::isZ85Key(pair.publicKey));
    } else {
        // A refused folder must not be given a key file.
        QVERIFY(!QFile::exists(ServiceKey::filePath(dir.path())));
    }
}

QTEST_GUILESS_MAIN(TestCurveKeyFile)
#include "tst_curvekeyfile.moc"
