/*
 * Reads, checks, creates and formats CURVE key-pair files for ZeroMQ. loadOrCreate loads an
 * existing file, or generates a pair, writes it under a temporary name, links it into place and
 * loads it back. load opens without following links, refuses unsafe ownership, modes or sizes, and
 * hands the text to parse, which accepts only a public key that matches its secret key. isZ85Key
 * is the shared test of one 40-character Z85 key.
 */
#include "CurveKeyFile.h"

#include <QFile>
#include <QList>

#include <zmq.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Z85 turns every 4 bytes into 5 characters, so a 32-byte CURVE key is 40 characters.
constexpr int KeyLength = 40;
// A key file is a few lines; anything longer is not one of ours.
constexpr qint64 MaxFileSize = 4096;

QString systemError(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

QString modeText(mode_t mode)
{
    // Permission bits in octal, padded to three digits behind a leading 0: a mode of 0100640 gives
    // "0640".
    return QStringLiteral("0%1").arg(mode & 07777, 3, 8, QLatin1Char('0'));
}

// Refuses a file another user owns or that group or others may read or
// write: it holds a secret key.
bool checkOwnership(const struct stat &st, const QString &path, QString *error)
{
    if (!S_ISREG(st.st_mode)) {
        *error = QStringLiteral("%1 is not a regular file").arg(path);
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        *error = QStringLiteral("%1 is owned by another user (uid %2), refused").arg(path).arg(st.st_uid);
        return false;
    }
    // Any group or other bit fails: 0600 passes, 0640 is refused because of its 040.
    if (st.st_mode & 077) {
        *error = QStringLiteral("%1 is open to other users (mode %2), refused: chmod 600 it")
                     .arg(path, modeText(st.st_mode));
        return false;
    }
    return true;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        // write may take fewer bytes than asked; the loop advances by what it took, retries after
        // a signal, and counts a zero or failed write as failure.
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        left -= n;
    }
    return true;
}

} // namespace

bool CurveKeyFile::isZ85Key(const QByteArray &text)
{
    if (text.size() != KeyLength)
        return false;
    uint8_t key[32];
    // zmq_z85_decode reads a NUL-terminated string and returns null on a character outside the
    // alphabet; the length check above makes the output exactly the 32 bytes of key.
    const QByteArray terminated = text + '\0';
    return zmq_z85_decode(key, terminated.constData()) != nullptr;
}

bool CurveKeyFile::generate(CurveKeyPair *pair)
{
    char publicKey[KeyLength + 1];
    char secretKey[KeyLength + 1];
    // A pair whose public key begins with '@' is discarded and another made, up to 1000 attempts;
    // false if none qualifies or libzmq fails.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (zmq_curve_keypair(publicKey, secretKey) != 0)
            return false;
        if (publicKey[0] == '@')
            continue;
        pair->publicKey = QByteArray(publicKey, KeyLength);
        pair->secretKey = QByteArray(secretKey, KeyLength);
        ::memset(secretKey, 0, sizeof secretKey);
        return true;
    }
    return false;
}

QByteArray CurveKeyFile::format(const CurveKeyPair &pair)
{
    return QByteArrayLiteral("# CURVE key pair (ZeroMQ). The secret key stays in this file; give the\n"
                             "# other side the public key only.\n")
           + "public-key = \"" + pair.publicKey + "\"\n"
           + "secret-key = \"" + pair.secretKey + "\"\n";
}

bool CurveKeyFile::parse(const QByteArray &text, CurveKeyPair *pair, QString *error)
{
    CurveKeyPair read;
    // Blank and '#' lines are skipped; every other line must be name = value, with surrounding
    // quotes removed. A name given twice keeps its last value.
    for (const QByteArray &rawLine : text.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const int eq = line.indexOf('=');
        if (eq < 0) {
            *error = QStringLiteral("not a key line");
            return false;
        }
        const QByteArray name = line.left(eq).trimmed();
        QByteArray value = line.mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        if (name == "public-key")
            read.publicKey = value;
        else if (name == "secret-key")
            read.secretKey = value;
        else {
            *error = QStringLiteral("unknown entry");
            return false;
        }
    }
    // Empty text, or an entry left out, leaves an empty key that fails here.
    if (!isZ85Key(read.publicKey) || !isZ85Key(read.secretKey)) {
        *error = QStringLiteral("no public-key and secret-key of 40 characters of Z85");
        return false;
    }
    char derived[KeyLength + 1];
    const QByteArray secret = read.secretKey + '\0';
    // The public key is derived again from the secret one and must equal the written one, so a
    // file mixing two pairs is refused.
    if (zmq_curve_public(derived, secret.constData()) != 0
        || QByteArray(derived, KeyLength) != read.publicKey) {
        *error = QStringLiteral("the public key is not the secret key's");
        return false;
    }
    *pair = read;
    return true;
}

bool CurveKeyFile::load(const QString &path, CurveKeyPair *pair, QString *error)
{
    const QByteArray name = QFile::encodeName(path);
    // O_NOFOLLOW makes open fail on a symbolic link; the checks below use fstat on this
    // descriptor, so they apply to the very file that is read.
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = QStringLiteral("can't open %1: %2").arg(path, systemError(errno));
        return false;
    }
    struct stat st;
    QByteArray text;
    bool ok = ::fstat(fd, &st) == 0 && checkOwnership(st, path, error);
    // More than 4096 bytes is refused before anything is read.
    if (ok && st.st_size > MaxFileSize) {
        *error = QStringLiteral("%1 is too large for a key file").arg(path);
        ok = false;
    }
    if (ok) {
        text.resize(int(st.st_size));
        qint64 got = 0;
        // Reads up to the size fstat gave; an early end of file leaves a shorter text.
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, size_t(text.size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += n;
        }
        text.truncate(int(got));
    }
    ::close(fd);
    if (!ok)
        return false;
    QString why;
    if (!parse(text, pair, &why)) {
        *error = QStringLiteral("%1 is not a key pair file: %2").arg(path, why);
        return false;
    }
    return true;
}

bool CurveKeyFile::loadOrCreate(const QString &path, CurveKeyPair *pair, QString *error)
{
    struct stat st;
    const QByteArray name = QFile::encodeName(path);
    // Only a missing path is created; any other lstat result, an unreadable folder included, goes
    // to load, which reports it. A symbolic link counts as present and load then refuses it.
    if (::lstat(name.constData(), &st) == 0 || errno != ENOENT)
        return load(path, pair, error);

    CurveKeyPair made;
    if (!generate(&made)) {
        *error = QStringLiteral("can't make a key pair: %1").arg(QString::fromLocal8Bit(zmq_strerror(zmq_errno())));
        return false;
    }
    // Written whole under a temporary name, then linked to its own: a reader
    // never sees half a file, and link() never replaces one that a second
    // process made meanwhile (that one is then read instead).
    const QByteArray temp = name + ".new-" + QByteArray::number(qint64(::getpid()));
    ::unlink(temp.constData());
    // The stale temporary of this pid was removed above, so O_EXCL creates a new file instead of
    // writing into one placed there.
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = QStringLiteral("can't write %1: %2").arg(path, systemError(errno));
        return false;
    }
    // fchmod sets exactly 0600 whatever the umask took from the creation mode; fsync puts the
    // bytes on disk before the real name appears.
    const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, format(made)) && ::fsync(fd) == 0;
    // Saved before close can change errno.
    const int writeErrno = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temp.constData());
        *error = QStringLiteral("can't write %1: %2").arg(path, systemError(writeErrno));
        return false;
    }
    const int linked = ::link(temp.constData(), name.constData());
    const int linkErrno = errno;
    ::unlink(temp.constData());
    // EEXIST means another process made the file first; its pair is loaded below instead.
    if (linked != 0 && linkErrno != EEXIST) {
        *error = QStringLiteral("can't write %1: %2").arg(path, systemError(linkErrno));
        return false;
    }
    // Reading the file back applies the same checks as to any existing file.
    return load(path, pair, error);
}
