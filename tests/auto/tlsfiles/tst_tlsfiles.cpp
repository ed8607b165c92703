/*
 * Tests TlsFiles, which turns a certificate path and a key path into a mode (Plain, Secure or
 * Refused), an error text, a certificate chain and a private key, and which can resolve a path and
 * apply a result to a QtHttpServer. initTestCase makes every fixture file once, in a temporary
 * folder, through TestCa. Every later slot reads those files, so nothing else can run if the CA
 * cannot be made. The load rows write %1 for that folder, and load replaces it both in the paths
 * it passes and in the expected error. The last two slots check that an applied result really
 * switches a live server to TLS or back to plain.
 */
#include "TlsFiles.h"

#include "QtHttpReply.h"
#include "QtHttpRequest.h"
#include "QtHttpServer.h"
#include "TestCa.h"

#include <QFile>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::TestCa;

// The TLS files are checked on files made by a test CA: every way they can
// be wrong refuses them with the file and the reason.
class tst_TlsFiles : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Made in initTestCase over the temporary folder; its caCertificate() is the only root the TLS
    // client trusts in appliedServerSpeaksTls.
    std::unique_ptr<TestCa> m_ca;

    QString path(const QString &file) const { return m_dir.filePath(file); }
    // False when the file cannot be opened or fewer bytes are written than data holds, which lets
    // initTestCase wrap every call in QVERIFY.
    bool write(const QString &file, const QByteArray &data) const
    {
        QFile out(path(file));
        return out.open(QIODevice::WriteOnly) && out.write(data) == data.size();
    }
    // Gives an empty array when the file cannot be opened, so chain.pem and huge.pem are built
    // from whatever reads successfully.
    QByteArray read(const QString &file) const
    {
        QFile in(path(file));
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_ca.reset(new TestCa(m_dir.path()));
        // Skipping here skips the whole class, since no other slot has files without the CA.
        if (!m_ca->isValid())
            QSKIP(qPrintable(m_ca->error()));
        QVERIFY2(m_ca->issue("site"), qPrintable(m_ca->error()));
        QVERIFY2(m_ca->issue("rsa", 2, "rsa"), qPrintable(m_ca->error()));
        QVERIFY2(m_ca->issue("expired", -1), qPrintable(m_ca->error()));
        // A key issued with no certificate, for the "a lone key" row.
        QVERIFY2(m_ca->makeKey("other"), qPrintable(m_ca->error()));
        // The key that needs a passphrase, for the "key with a passphrase" row.
        QVERIFY2(m_ca->makeEncryptedKey("locked"), qPrintable(m_ca->error()));
        QVERIFY(write("garbage.pem", "not a certificate\n"));
        // The leaf first, then the CA, so loading it yields a chain of 2.
        QVERIFY(write("chain.pem", read("site.pem") + read("ca.pem")));
        // Begins with a valid certificate but exceeds MaxFileSize by that certificate's length, so
        // it can only be refused by its size, never by its content.
        QVERIFY(write("huge.pem", read("site.pem") + QByteArray(TlsFiles::MaxFileSize, '\n')));
        // A folder with a .pem name, which gives the "cannot be read (a folder)" error rather than
        // a parse error.
        QVERIFY(QDir(m_dir.path()).mkdir("folder.pem"));
    }

    void load_data()
    {
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("daysFromNow");
        QTest::addColumn<int>("mode");
        // %1 stands for the folder of the files; empty for no error.
        QTest::addColumn<QString>("error");
        // 0 for every Plain or Refused row; load also uses it to expect a null private key.
        QTest::addColumn<int>("chainLength");

        const int plain = int(TlsFiles::Mode::Plain);
        const int secure = int(TlsFiles::Mode::Secure);
        const int refused = int(TlsFiles::Mode::Refused);
        // Empty certificate and key give Plain with an empty error, so plain HTTP is not an error.
        QTest::newRow("neither set: plain") << "" << "" << 0 << plain << "" << 0;
        QTest::newRow("relative paths, EC") << "site.pem" << "site.key" << 0 << secure << "" << 1;
        QTest::newRow("absolute paths, RSA") << "%1/rsa.pem" << "%1/rsa.key" << 0 << secure << "" << 1;
        QTest::newRow("chain with its CA") << "chain.pem" << "site.key" << 0 << secure << "" << 2;
        QTest::newRow("only the certificate")
            << "site.pem" << "" << 0 << refused << "tlsCertificate is set but tlsKey is empty: HTTPS needs both" << 0;
        QTest::newRow("only the key")
            << "" << "site.key" << 0 << refused << "tlsKey is set but tlsCertificate is empty: HTTPS needs both" << 0;
        QTest::newRow("certificate missing") << "gone.pem" << "site.key" << 0 << refused
                                             << "tlsCertificate %1/gone.pem: cannot be read (No such file or directory)"
                                             << 0;
        QTest::newRow("key missing") << "site.pem" << "gone.key" << 0 << refused
                                     << "tlsKey %1/gone.key: cannot be read (No such file or directory)" << 0;
        QTest::newRow("certificate is a folder")
            << "folder.pem" << "site.key" << 0 << refused << "tlsCertificate %1/folder.pem: cannot be read (a folder)" << 0;
        QTest::newRow("certificate too large") << "huge.pem" << "site.key" << 0 << refused
                                               << "tlsCertificate %1/huge.pem: larger than 1048576 bytes, not a PEM file"
                                               << 0;
        QTest::newRow("no certificate in the file")
            << "garbage.pem" << "site.key" << 0 << refused << "tlsCertificate %1/garbage.pem: holds no PEM certificate" << 0;
        QTest::newRow("a certificate given as the key")
            << "site.pem" << "site.pem" << 0 << refused
            << "tlsKey %1/site.pem: holds no PEM private key that opens without a passphrase" << 0;
        QTest::newRow("key with a passphrase")
            << "site.pem" << "locked.key" << 0 << refused
            << "tlsKey %1/locked.key: holds no PEM private key that opens without a passphrase" << 0;
        // rsa.key belongs to a different certificate and other.key to none; both get the same
        // mismatch text, which names the certificate file as well.
        QTest::newRow("key of another certificate")
            << "site.pem" << "rsa.key" << 0 << refused
            << "tlsKey %1/rsa.key: the key does not match the certificate in %1/site.pem" << 0;
        QTest::newRow("a lone key") << "site.pem" << "other.key" << 0 << refused
                                    << "tlsKey %1/other.key: the key does not match the certificate in %1/site.pem" << 0;
        // The expected text stops before the date, so the prefix check in load accepts any date;
        // expiryNamesTheDate checks the full text.
        QTest::newRow("expired certificate") << "expired.pem" << "expired.key" << 0 << refused
                                             << "tlsCertificate %1/expired.pem: the certificate \"127.0.0.1\" expired on "
                                             << 0;
        // Checking three days ahead of now, the row expects site.pem to have expired by then.
        QTest::newRow("valid certificate, three days later")
            << "site.pem" << "site.key" << 3 << refused
            << "tlsCertificate %1/site.pem: the certificate \"127.0.0.1\" expired on " << 0;
        // Checking one day back puts the check before site.pem's start of validity.
        QTest::newRow("certificate not valid yet")
            << "site.pem" << "site.key" << -1 << refused
            << "tlsCertificate %1/site.pem: the certificate \"127.0.0.1\" is not valid before " << 0;
    }

    void load()
    {
        QFETCH(QString, certificate);
        QFETCH(QString, key);
        QFETCH(int, daysFromNow);
        QFETCH(int, mode);
        QFETCH(QString, error);
        QFETCH(int, chainLength);

        const QString folder = m_dir.path();
        // The folder is the base for relative paths, and the last argument is the moment the
        // certificate's validity is checked against.
        const TlsFiles files = TlsFiles::load(QString(certificate).replace("%1", folder), QString(key).replace("%1", folder), folder,
                                              QDateTime::currentDateTimeUtc().addDays(daysFromNow));
        QCOMPARE(int(files.mode()), mode);
        const QString expected = QString(error).replace("%1", folder);
        // Dates are checked by their own cases below; the message starts alike.
        if (expected.isEmpty())
            QVERIFY2(files.error().isEmpty(), qPrintable(files.error()));
        else
            QVERIFY2(files.error().startsWith(expected), qPrintable(files.error()));
        QCOMPARE(files.certificates().size(), chainLength);
        // A key is present exactly when a chain was loaded, so Plain and Refused results carry
        // none.
        QCOMPARE(files.privateKey().isNull(), chainLength == 0);
        if (files.isSecure()) {
            // certificatePath is the resolved form of the setting, an absolute path inside the
            // folder even for the relative rows.
            QCOMPARE(files.certificatePath(), TlsFiles::resolve(QString(certificate).replace("%1", folder), folder));
            QVERIFY(files.certificatePath().startsWith(folder + "/"));
            QVERIFY(files.summary().startsWith("HTTPS with " + files.certificatePath() + " (\"127.0.0.1\", valid until "));
        }
    }

    void expiryNamesTheDate()
    {
        // value(0) gives a null certificate when the file holds none, which the next line rules
        // out.
        const QSslCertificate leaf = QSslCertificate::fromPath(path("expired.pem")).value(0);
        QVERIFY(!leaf.isNull());
        // No check moment is passed here. The full message ends with the leaf's expiry date in
        // UTC, formatted as yyyy-MM-dd HH:mm:ss followed by UTC.
        const TlsFiles files = TlsFiles::load("expired.pem", "expired.key", m_dir.path());
        QCOMPARE(files.error(),
                 QString("tlsCertificate %1: the certificate \"127.0.0.1\" expired on %2")
                     .arg(path("expired.pem"), leaf.expiryDate().toUTC().toString("yyyy-MM-dd HH:mm:ss 'UTC'")));
    }

    void resolve_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("resolved");
        // An empty setting stays empty and does not become the base folder.
        QTest::newRow("empty") << "" << "";
        QTest::newRow("relative") << "tls/site.pem" << "/opt/korva/tls/site.pem";
        // The dots are cleaned after joining: /opt/korva/./tls/../site.pem becomes
        // /opt/korva/site.pem.
        QTest::newRow("relative with dots") << "./tls/../site.pem" << "/opt/korva/site.pem";
        QTest::newRow("absolute") << "/etc/ssl/site.pem" << "/etc/ssl/site.pem";
    }

    void resolve()
    {
        QFETCH(QString, setting);
        QFETCH(QString, resolved);
        QCOMPARE(TlsFiles::resolve(setting, "/opt/korva"), resolved);
    }

    // What the files load is what a server speaks: a client that trusts the
    // test CA completes the handshake and gets its reply.
    void appliedServerSpeaksTls()
    {
        if (!QSslSocket::supportsSsl())
            QSKIP("no TLS support in this Qt");
        // chain.pem is used so the server sends the CA along with the leaf.
        const TlsFiles files = TlsFiles::load("chain.pem", "site.key", m_dir.path());
        QVERIFY(files.isSecure());
        QtHttpServer server;
        files.applyTo(&server);
        QVERIFY(server.useSecure());
        connect(&server, &QtHttpServer::requestNeedsReply, this,
                [](QtHttpRequest *, QtHttpReply *reply) { reply->appendRawData("over TLS"); });
        // Port 0 lets the system pick a free port, which serverPort() then reports to the client.
        server.start(0);
        QVERIFY(server.isListening());

        QSslSocket client;
        QSslConfiguration config = client.sslConfiguration();
        // The client trusts only the test CA, and VerifyPeer makes the handshake fail unless the
        // served chain verifies for 127.0.0.1.
        config.setCaCertificates(QSslCertificate::fromPath(m_ca->caCertificate()));
        config.setPeerVerifyMode(QSslSocket::VerifyPeer);
        client.setSslConfiguration(config);
        QSignalSpy encrypted(&client, &QSslSocket::encrypted);
        client.connectToHostEncrypted("127.0.0.1", server.serverPort());
        // Waits up to 10 seconds for the encrypted signal.
        QTRY_COMPARE_WITH_TIMEOUT(encrypted.count(), 1, 10000);
        QVERIFY(client.sessionProtocol() == QSsl::TlsV1_2 || client.sessionProtocol() == QSsl::TlsV1_3);
        client.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QByteArray reply;
        // QTRY re-evaluates the expression on each retry, so the reply accumulates across reads
        // until the body text arrives.
        QTRY_VERIFY((reply += client.readAll()).contains("over TLS"));
        QVERIFY2(reply.startsWith("HTTP/1.1 200 "), reply.constData());
    }

    void plainServerSpeaksPlain()
    {
        QtHttpServer server;
        // Set to secure first, so the check below proves that applying a Plain result switches TLS
        // off.
        server.setUseSecure(true);
        TlsFiles::load("", "", m_dir.path()).applyTo(&server);
        QVERIFY(!server.useSecure());
    }
};

QTEST_GUILESS_MAIN(tst_TlsFiles)
#include "tst_tlsfiles.moc"
