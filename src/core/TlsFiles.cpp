/*
 * Loads and checks the TLS certificate chain and private key named by two settings, and yields one
 * of three modes: plain when both settings are empty, secure when every check passes, or refused
 * with a one-line reason. load resolves the paths against the application folder and reads each
 * file under a size cap. It then parses the chain with Qt and the leaf and key with OpenSSL,
 * checks the key type, the key against the leaf, and each certificate's validity window at the
 * given time. summary reports the outcome for the log, and applyTo hands a secure chain and key to
 * an HTTP server or turns TLS off.
 */
#include "TlsFiles.h"

#include "QtHttpServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace {

const QString CertificateKey = QStringLiteral("tlsCertificate");
const QString KeyKey = QStringLiteral("tlsKey");

// Deleters let unique_ptr free the OpenSSL objects on each of load's early returns.
struct BioFree { void operator()(BIO *bio) const { BIO_free(bio); } };
struct X509Free { void operator()(X509 *x509) const { X509_free(x509); } };
struct PkeyFree { void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); } };

// A key that needs a passphrase is refused, never asked for on a terminal.
int noPassphrase(char *, int, int, void *)
{
    return -1;
}

std::unique_ptr<BIO, BioFree> memoryBio(const QByteArray &data)
{
    // The memory BIO reads the QByteArray's bytes in place, so the array must outlive it; here
    // each BIO is a temporary freed at the end of the statement that reads from it.
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(data.constData(), int(data.size())));
}

QString dateText(const QDateTime &date)
{
    return date.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'"));
}

QString subjectText(const QSslCertificate &certificate)
{
    const QStringList names = certificate.subjectInfo(QSslCertificate::CommonName);
    // The first common name is preferred; a certificate without one falls back to Qt's display
    // name of the subject.
    return names.isEmpty() ? certificate.subjectDisplayName() : names.first();
}

// Reads a whole file of at most TlsFiles::MaxFileSize bytes; else an error.
bool readBounded(const QString &key, const QString &path, QByteArray *data, QString *error)
{
    QFile file(path);
    // Checked before opening so that a folder gets its own message rather than an open error.
    if (QFileInfo(path).isDir()) {
        *error = QStringLiteral("%1 %2: cannot be read (a folder)").arg(key, path);
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1 %2: cannot be read (%3)").arg(key, path, file.errorString());
        return false;
    }
    *data = file.read(TlsFiles::MaxFileSize + 1);
    if (data->size() > TlsFiles::MaxFileSize) {
        *error = QStringLiteral("%1 %2: larger than %3 bytes, not a PEM file").arg(key, path).arg(TlsFiles::MaxFileSize);
        return false;
    }
    return true;
}

} // namespace

QString TlsFiles::resolve(const QString &setting, const QString &appDir)
{
    if (setting.isEmpty())
        return QString();
    // With appDir "/srv/app", "certs/a.pem" gives "/srv/app/certs/a.pem" and an absolute setting
    // stays as it is; cleanPath folds any "..". An empty setting yields an empty path, not appDir
    // itself.
    return QDir::cleanPath(QDir(appDir).absoluteFilePath(setting));
}

TlsFiles TlsFiles::refused(const QString &error)
{
    TlsFiles files;
    files.m_mode = Mode::Refused;
    files.m_error = error;
    return files;
}

TlsFiles TlsFiles::load(const QString &certificateSetting, const QString &keySetting, const QString &appDir,
                        const QDateTime &now)
{
    if (certificateSetting.isEmpty() && keySetting.isEmpty())
        return TlsFiles();
    if (keySetting.isEmpty())
        return refused(QStringLiteral("%1 is set but %2 is empty: HTTPS needs both").arg(CertificateKey, KeyKey));
    if (certificateSetting.isEmpty())
        return refused(QStringLiteral("%1 is set but %2 is empty: HTTPS needs both").arg(KeyKey, CertificateKey));

    const QString certificatePath = resolve(certificateSetting, appDir);
    const QString keyPath = resolve(keySetting, appDir);
    QByteArray certificateData;
    QByteArray keyData;
    QString error;
    // Short-circuit: when the certificate file fails, the key file is not read, and the error
    // names the certificate file.
    if (!readBounded(CertificateKey, certificatePath, &certificateData, &error)
        || !readBounded(KeyKey, keyPath, &keyData, &error))
        return refused(error);

    // The bytes are parsed twice: by Qt into the whole chain, and by OpenSSL for the first PEM
    // certificate alone, the leaf the key is checked against.
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certificateData, QSsl::Pem);
    const std::unique_ptr<X509, X509Free> leaf(
        PEM_read_bio_X509(memoryBio(certificateData).get(), nullptr, noPassphrase, nullptr));
    if (chain.isEmpty() || chain.first().isNull() || !leaf)
        return refused(QStringLiteral("%1 %2: holds no PEM certificate").arg(CertificateKey, certificatePath));

    const std::unique_ptr<EVP_PKEY, PkeyFree> key(
        PEM_read_bio_PrivateKey(memoryBio(keyData).get(), nullptr, noPassphrase, nullptr));
    if (!key)
        return refused(QStringLiteral("%1 %2: holds no PEM private key that opens without a passphrase")
                           .arg(KeyKey, keyPath));
    // QSslKey needs the algorithm stated; only RSA and EC keys are mapped, so any other key type
    // is refused before the match check.
    QSsl::KeyAlgorithm algorithm;
    switch (EVP_PKEY_base_id(key.get())) {
    case EVP_PKEY_RSA: algorithm = QSsl::Rsa; break;
    case EVP_PKEY_EC: algorithm = QSsl::Ec; break;
    default:
        return refused(QStringLiteral("%1 %2: the key is neither RSA nor EC, which the server cannot use")
                           .arg(KeyKey, keyPath));
    }
    // A return of 1 means the key's public part is the one in the leaf.
    if (X509_check_private_key(leaf.get(), key.get()) != 1)
        return refused(QStringLiteral("%1 %2: the key does not match the certificate in %3")
                           .arg(KeyKey, keyPath, certificatePath));
    // The same key bytes are loaded again by Qt, which the server is given; a null key means Qt
    // could not load what OpenSSL accepted.
    const QSslKey sslKey(keyData, algorithm, QSsl::Pem, QSsl::PrivateKey);
    if (sslKey.isNull())
        return refused(QStringLiteral("%1 %2: the key cannot be used").arg(KeyKey, keyPath));

    // Every certificate of the chain: a browser refuses an expired
    // intermediate as it refuses an expired leaf.
    for (const QSslCertificate &certificate : chain) {
        // QDateTime compares instants, so the time zone of now does not matter; the not-yet-valid
        // case is tested before the expired one for each certificate.
        if (now < certificate.effectiveDate())
            return refused(QStringLiteral("%1 %2: the certificate \"%3\" is not valid before %4")
                               .arg(CertificateKey, certificatePath, subjectText(certificate),
                                    dateText(certificate.effectiveDate())));
        if (now > certificate.expiryDate())
            return refused(QStringLiteral("%1 %2: the certificate \"%3\" expired on %4")
                               .arg(CertificateKey, certificatePath, subjectText(certificate),
                                    dateText(certificate.expiryDate())));
    }

    TlsFiles files;
    files.m_mode = Mode::Secure;
    files.m_certificatePath = certificatePath;
    files.m_keyPath = keyPath;
    files.m_certificates = chain;
    files.m_key = sslKey;
    return files;
}

QString TlsFiles::summary() const
{
    switch (m_mode) {
    case Mode::Plain:
        return QStringLiteral("HTTP without TLS (tlsCertificate and tlsKey are empty)");
    case Mode::Refused:
        return m_error;
    case Mode::Secure:
        break;
    }
    // Only load sets Secure, and only after refusing an empty chain, so first() here is the leaf.
    const QSslCertificate &leaf = m_certificates.first();
    return QStringLiteral("HTTPS with %1 (\"%2\", valid until %3) and the key %4")
        .arg(m_certificatePath, subjectText(leaf), dateText(leaf.expiryDate()), m_keyPath);
}

void TlsFiles::applyTo(QtHttpServer *server) const
{
    // Both plain and refused modes turn TLS off; the chain and key are set only in secure mode.
    server->setUseSecure(m_mode == Mode::Secure);
    if (m_mode != Mode::Secure)
        return;
    server->setCertificates(m_certificates);
    server->setPrivateKey(m_key);
}
