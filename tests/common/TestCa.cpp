/*
 * Builds a throwaway certificate authority by running the openssl command. The constructor creates
 * a self-signed P-256 CA key and certificate in the folder. issue writes an extensions file,
 * creates a key with a signing request, then signs it with the CA. A failing step stores its
 * message in m_error, which makes isValid false, and issue, makeKey and makeEncryptedKey then
 * return false without running anything.
 */
#include "TestCa.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace TestSupport {

TestCa::TestCa(const QString &folder)
    : m_folder(folder)
{
    // Without the program nothing is generated and the object stays invalid.
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty()) {
        m_error = QStringLiteral("openssl is not installed (scripts/setup installs it)");
        return;
    }
    run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         path("ca.key"), "-out", path("ca.pem"), "-days", "3", "-subj", "/CN=KORVA test CA", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

QString TestCa::caCertificate() const
{
    return path(QStringLiteral("ca.pem"));
}

QString TestCa::path(const QString &file) const
{
    return QDir(m_folder).filePath(file);
}

bool TestCa::issue(const QString &name, int days, const QString &keyType)
{
    if (!isValid())
        return false;
    // Any key type other than "rsa" yields an EC P-256 key.
    const QStringList key = keyType == QLatin1String("rsa")
        ? QStringList{"-newkey", "rsa:2048"}
        : QStringList{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"};
    QFile extensions(path(name + ".ext"));
    if (!extensions.open(QIODevice::WriteOnly)) {
        m_error = extensions.errorString();
        return false;
    }
    extensions.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                     "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
    extensions.close();
    // A negative count of days puts the end before the start: expired now.
    return run(QStringList{"req"} + key
               + QStringList{"-nodes", "-keyout", path(name + ".key"), "-out", path(name + ".csr"), "-subj",
                             "/CN=127.0.0.1"})
        && run({"x509", "-req", "-in", path(name + ".csr"), "-CA", caCertificate(), "-CAkey", path("ca.key"),
                "-CAcreateserial", "-out", path(name + ".pem"), "-days", QString::number(days), "-extfile",
                extensions.fileName()});
}

bool TestCa::makeKey(const QString &name)
{
    return isValid()
        && run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path(name + ".key")});
}

bool TestCa::makeEncryptedKey(const QString &name)
{
    return isValid()
        && run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-aes-128-cbc", "-pass",
                "pass:secret", "-out", path(name + ".key")});
}

bool TestCa::run(const QStringList &args)
{
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), args);
    // A timeout, a crash or a non-zero exit all count as failure. The message keeps the subcommand
    // name and whatever openssl printed.
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        m_error = QStringLiteral("openssl %1 failed: %2 %3")
                      .arg(args.value(0), openssl.errorString(), QString::fromLocal8Bit(openssl.readAll()));
        return false;
    }
    return true;
}

} // namespace TestSupport
