/*
 * Checks ListenAddress::parse, which turns the bindAddress setting into an IP address to listen on
 * or an error. An empty or blank setting means every address and the text is trimmed, while host
 * names, interface names, ports and malformed numbers are refused with a message quoting the
 * setting.
 */
#include "ListenAddress.h"

#include <QtTest>

class tst_ListenAddress : public QObject
{
    Q_OBJECT

private slots:
    void parse_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("address");  // as QHostAddress writes it; "any" for every address
        QTest::addColumn<QString>("describe");

        QTest::newRow("empty: every address") << "" << true << "any" << "every address";
        QTest::newRow("blank: every address") << "  " << true << "any" << "every address";
        QTest::newRow("IPv4 loopback") << "127.0.0.1" << true << "127.0.0.1" << "127.0.0.1";
        QTest::newRow("IPv4 with spaces") << " 10.1.2.3 " << true << "10.1.2.3" << "10.1.2.3";
        QTest::newRow("IPv4 any, written") << "0.0.0.0" << true << "0.0.0.0" << "0.0.0.0";
        QTest::newRow("IPv6 loopback") << "::1" << true << "::1" << "::1";
        // Valid addresses are described the way QHostAddress writes them, so the long IPv6 form
        // comes back compressed.
        QTest::newRow("IPv6 long form") << "fd00:0:0:0:0:0:0:5" << true << "fd00::5" << "fd00::5";
        QTest::newRow("host name") << "localhost" << false << "" << "bindAddress \"localhost\" is not an IP address";
        QTest::newRow("interface name") << "eth0" << false << "" << "bindAddress \"eth0\" is not an IP address";
        QTest::newRow("with a port") << "127.0.0.1:8090" << false << ""
                                     << "bindAddress \"127.0.0.1:8090\" is not an IP address";
        QTest::newRow("octet too large") << "127.0.0.256" << false << ""
                                         << "bindAddress \"127.0.0.256\" is not an IP address";
        // A 300-character setting is quoted in the error cut down to its first 100 characters.
        QTest::newRow("long junk is cut") << QString(300, 'x') << false << ""
                                          << QString("bindAddress \"%1\" is not an IP address").arg(QString(100, 'x'));
    }

    void parse()
    {
        QFETCH(QString, setting);
        QFETCH(bool, valid);
        QFETCH(QString, address);
        QFETCH(QString, describe);

        const ListenAddress parsed = ListenAddress::parse(setting);
        QCOMPARE(parsed.isValid(), valid);
        QCOMPARE(parsed.describe(), describe);
        // The error is empty exactly when the setting is valid.
        QCOMPARE(parsed.error().isEmpty(), valid);
        // The any marker compares with QHostAddress::Any, and a refused setting must leave a null
        // address.
        if (address == "any")
            QCOMPARE(parsed.address(), QHostAddress(QHostAddress::Any));
        else if (valid)
            QCOMPARE(parsed.address().toString(), address);
        else
            QVERIFY(parsed.address().isNull());
    }
};

QTEST_GUILESS_MAIN(tst_ListenAddress)
#include "tst_listenaddress.moc"
