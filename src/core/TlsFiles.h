#pragma once

#include <QDateTime>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

class QtHttpServer;

// The certificate chain and private key the HTTP servers speak TLS with,
// read from the PEM files settings.ini names (tlsCertificate, tlsKey) and
// checked before any server uses them: readable, a certificate and a key
// in them, the key that of the certificate, every certificate valid now.
// Anything wrong makes it refused, with the file and the reason: the
// servers then stay closed rather than fall back to plain HTTP.
class TlsFiles
{
public:
    enum class Mode {
        Plain,    // neither key set
        Secure,   // both set, files good
        Refused,  // set, but something is wrong: error() says what
    };

    // Files larger than this hold no sane PEM chain; not read.
    static constexpr qint64 MaxFileSize = 1024 * 1024;

    // Paths as written in settings.ini: absolute, or relative to appDir.
    static TlsFiles load(const QString &certificateSetting, const QString &keySetting, const QString &appDir,
                         const QDateTime &now = QDateTime::currentDateTimeUtc());
    // The path a setting names.
    static QString resolve(const QString &setting, const QString &appDir);

    Mode mode() const { return m_mode; }
    bool isSecure() const { return m_mode == Mode::Secure; }
    bool isRefused() const { return m_mode == Mode::Refused; }
    // "tlsKey /opt/korva/key.pem: the key does not match the certificate in /opt/korva/cert.pem"
    const QString &error() const { return m_error; }
    // The leaf first, then the rest of the chain as the file holds it.
    const QList<QSslCertificate> &certificates() const { return m_certificates; }
    const QSslKey &privateKey() const { return m_key; }
    const QString &certificatePath() const { return m_certificatePath; }
    const QString &keyPath() const { return m_keyPath; }
    // One line for the log: what is served, and until when.
    QString summary() const;

    // A secure set-up makes the server speak TLS only, with this chain and
    // key; a plain one makes it speak plain HTTP. Never called when refused.
    void applyTo(QtHttpServer *server) const;

private:
    static TlsFiles refused(const QString &error);

    Mode m_mode = Mode::Plain;
    QString m_error;
    QString m_certificatePath;
    QString m_keyPath;
    QList<QSslCertificate> m_certificates;
    QSslKey m_key;
};
