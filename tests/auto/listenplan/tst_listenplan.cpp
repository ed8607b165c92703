/*
 * Checks ListenPlan::fromConfig, which reads bindAddress, tlsCertificate and tlsKey from the
 * Config singleton and yields an open flag, TLS settings, a list of problems and a summary. The
 * last two tests check that prepare() makes a QtHttpServer listen only where the plan says.
 * Certificates come from a test CA made once in initTestCase in a temporary folder, which also
 * serves as appDir.
 */
#include "ListenPlan.h"

#include "Config.h"
#include "QtHttpServer.h"
#include "TestCa.h"
#include "TestSupport.h"

#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::TestCa;

// The plan a server is given decides where it listens and whether it speaks
// TLS; a wrong setting leaves it closed, with every problem named.
class tst_ListenPlan : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Created in initTestCase, once the temporary folder exists.
    std::unique_ptr<TestCa> m_ca;

    // Writes the three settings and appDir into the shared Config instance, so each call
    // overwrites whatever the previous case left there.
    ListenPlan plan(const QString &address, const QString &certificate, const QString &key)
    {
        Config &config = Config::instance();
        config.bindAddress = address;
        config.tlsCertificate = certificate;
        config.tlsKey = key;
        config.appDir = m_dir.path();
        return ListenPlan::fromConfig(config);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_ca.reset(new TestCa(m_dir.path()));
        // Without a usable CA the whole test is skipped rather than failed.
        if (!m_ca->isValid())
            QSKIP(qPrintable(m_ca->error()));
        QVERIFY2(m_ca->issue("site"), qPrintable(m_ca->error()));
    }

    void fromConfig_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("open");
        QTest::addColumn<bool>("secure");
        QTest::addColumn<QStringList>("problems");  // %1: the folder
        QTest::addColumn<QString>("summaryStart");

        // Empty settings give an open plan without TLS, with no problems and an empty summary.
        QTest::newRow("defaults: nothing to say") << "" << "" << "" << true << false << QStringList() << "";
        QTest::newRow("an address") << "127.0.0.1" << "" << "" << true << false << QStringList()
                                    << "HTTP servers listen on 127.0.0.1";
        // The summary shows the certificate under the temporary folder, put in for %1, and only
        // its start is compared.
        QTest::newRow("HTTPS on every address")
            << "" << "site.pem" << "site.key" << true << true << QStringList()
            << "HTTP servers listen on every address, HTTPS with %1/site.pem (\"127.0.0.1\", valid until ";
        QTest::newRow("bad address") << "lan" << "" << "" << false << false
                                     << QStringList{"bindAddress \"lan\" is not an IP address"} << "";
        // Both problems are listed, the address first, and any problem leaves the plan closed.
        QTest::newRow("both wrong, both named")
            << "lan" << "site.pem" << "" << false << false
            << QStringList{"bindAddress \"lan\" is not an IP address",
                           "tlsCertificate is set but tlsKey is empty: HTTPS needs both"}
            << "";
    }

    void fromConfig()
    {
        QFETCH(QString, address);
        QFETCH(QString, certificate);
        QFETCH(QString, key);
        QFETCH(bool, open);
        QFETCH(bool, secure);
        QFETCH(QStringList, problems);
        QFETCH(QString, summaryStart);

        const ListenPlan p = plan(address, certificate, key);
        QCOMPARE(p.isOpen(), open);
        QCOMPARE(p.tls().isSecure(), secure);
        QCOMPARE(p.problems(), problems);
        if (summaryStart.isEmpty())
            QCOMPARE(p.summary(), QString());
        else
            QVERIFY2(p.summary().startsWith(QString(summaryStart).replace("%1", m_dir.path())), qPrintable(p.summary()));
    }

    // A server given the plan listens on its address only.
    void serverListensOnTheAddress()
    {
        const ListenPlan p = plan("127.0.0.1", "", "");
        QtHttpServer server;
        p.prepare(&server);
        // Port 0 lets the system pick a free port, which serverPort reports back.
        server.start(0);
        QVERIFY(server.isListening());
        QCOMPARE(server.listenAddress(), QHostAddress(QHostAddress::LocalHost));

        QTcpSocket loopback;
        loopback.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(loopback.waitForConnected(5000));
        // Linux answers the whole 127/8 on loopback: another address of it
        // reaches a server on every address, not this one.
        QTcpSocket other;
        other.connectToHost(QHostAddress("127.0.0.2"), server.serverPort());
        QVERIFY(!other.waitForConnected(5000));
        QCOMPARE(other.error(), QAbstractSocket::ConnectionRefusedError);
    }

    void everyAddressByDefault()
    {
        QtHttpServer server;
        ListenPlan().prepare(&server);
        server.start(0);
        QVERIFY(server.isListening());
        QTcpSocket other;
        other.connectToHost(QHostAddress("127.0.0.2"), server.serverPort());
        QVERIFY(other.waitForConnected(5000));
    }
};

QTEST_GUILESS_MAIN(tst_ListenPlan)
#include "tst_listenplan.moc"
