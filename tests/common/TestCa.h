#pragma once

#include <QString>
#include <QStringList>

namespace TestSupport {

// A certificate authority of its own for the TLS tests, made with the
// openssl command in a folder the caller owns: ca.pem (the CA certificate a
// client trusts, curl --cacert) and, on request, server certificates for
// 127.0.0.1 and localhost signed by it.
class TestCa
{
public:
    explicit TestCa(const QString &folder);

    // False when openssl is missing or failed; error() says why.
    bool isValid() const { return m_error.isEmpty(); }
    const QString &error() const { return m_error; }
    QString caCertificate() const;
    QString path(const QString &file) const;

    // <name>.pem and <name>.key: a server certificate signed by the CA and
    // its unencrypted key ("ec" P-256 or "rsa" 2048). days < 0 makes one
    // that expired that many days ago.
    bool issue(const QString &name, int days = 2, const QString &keyType = QStringLiteral("ec"));
    // <name>.key alone: a key no certificate belongs to.
    bool makeKey(const QString &name);
    // <name>.key encrypted with a passphrase.
    bool makeEncryptedKey(const QString &name);

private:
    bool run(const QStringList &args);

    QString m_folder;
    QString m_error;
};

} // namespace TestSupport
