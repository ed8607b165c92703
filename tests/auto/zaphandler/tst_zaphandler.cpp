/*
 * Checks the allow list that decides which CURVE public keys may connect. A data table feeds texts
 * to ZapHandler::parseAllowList and compares its result, the number of distinct keys read and the
 * exact error text. A live test then starts a handler on a CURVE-serving endpoint's context that
 * knows one key, and checks that the listed client's message gets through while an unlisted client
 * is refused and reported.
 */
#include "ZapHandler.h"

#include "CentralEndpoint.h"
#include "CurveKeyFile.h"

#include <QSignalSpy>
#include <QtTest>

class TestZapHandler : public QObject
{
    Q_OBJECT

private slots:
    void allowList_data();
    void allowList();
    void onlyListedKeysGetThrough();
};

// Each row gives the allow-list text, how many distinct keys parsing must yield, and the error
// expected, which is empty when parsing must succeed.
void TestZapHandler::allowList_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("keys");
    QTest::addColumn<QString>("error");
    CurveKeyPair a, b;
    // Two freshly generated pairs, so every row uses real public keys rather than made-up text.
    QVERIFY(CurveKeyFile::generate(&a) && CurveKeyFile::generate(&b));
    QTest::newRow("empty") << QByteArray() << 0 << QString();
    QTest::newRow("two keys, comments, blank lines")
        << QByteArray("# site A\n" + a.publicKey + "\n\n  " + b.publicKey + "  # site B\n") << 2 << QString();
    // The result is a set, so the same key on two lines counts once.
    QTest::newRow("the same key twice") << QByteArray(a.publicKey + "\n" + a.publicKey) << 1 << QString();
    CurveKeyPair hashed;
    // Regenerates until the public key holds a '#' after its first character: a '#' at index 0
    // would make the line read as a whole-line comment and prove nothing about '#' inside a key.
    do
        QVERIFY(CurveKeyFile::generate(&hashed));
    while (hashed.publicKey.indexOf('#') < 1);
    QTest::newRow("a # inside a key is part of it")
        << QByteArray(hashed.publicKey + "\n" + hashed.publicKey + " # and a comment\n") << 1 << QString();
    QTest::newRow("a short key") << QByteArray(a.publicKey + "\n" + b.publicKey.left(20) + "\n") << 0
                                 << "line 2: not a public key (40 characters of Z85)";
    // Text written by CurveKeyFile::format is not an allow list. The row expects the first failure
    // to be reported on its third line.
    QTest::newRow("a key pair file") << CurveKeyFile::format(a) << 0
                                     << "line 3: not a public key (40 characters of Z85)";
}

void TestZapHandler::allowList()
{
    QFETCH(QByteArray, text);
    QFETCH(int, keys);
    QFETCH(QString, error);
    QSet<QByteArray> read;
    QString why;
    // The return value must be true exactly when the row expects no error text.
    QCOMPARE(ZapHandler::parseAllowList(text, &read, &why), error.isEmpty());
    QCOMPARE(why, error);
    QCOMPARE(read.size(), keys);
}

void TestZapHandler::onlyListedKeysGetThrough()
{
    CurveKeyPair server, allowed, stranger;
    QVERIFY(CurveKeyFile::generate(&server) && CurveKeyFile::generate(&allowed)
            && CurveKeyFile::generate(&stranger));
    CentralEndpoint central;
    // The endpoint serves CURVE with the server's secret key, so every client must complete a
    // handshake that the handler judges.
    central.setCurveServer(server.secretKey);
    ZapHandler zap(central.context(), {allowed.publicKey});
    QSignalSpy refused(&zap, &ZapHandler::refused);
    QSignalSpy accepted(&zap, &ZapHandler::accepted);
    QString error;
    // The handler is started before the endpoint binds and begins watching.
    QVERIFY2(zap.start(&error), qPrintable(error));
    QVERIFY(central.bind(QStringLiteral("127.0.0.1"), 0, 0, &error));
    central.watch();
    QSignalSpy received(&central, &CentralEndpoint::received);

    zmq::context_t context;
    // Each client is a PUSH socket with linger 0, so destroying it at the end does not wait on
    // unsent messages; it presents the server's public key and its own pair.
    const auto client = [&](const CurveKeyPair &pair) {
        auto socket = std::make_unique<zmq::socket_t>(context, zmq::socket_type::push);
        socket->set(zmq::sockopt::linger, 0);
        socket->set(zmq::sockopt::curve_serverkey, server.publicKey.toStdString());
        socket->set(zmq::sockopt::curve_publickey, pair.publicKey.toStdString());
        socket->set(zmq::sockopt::curve_secretkey, pair.secretKey.toStdString());
        socket->connect(central.pullEndpoint().toStdString());
        return socket;
    };
    auto strangerSocket = client(stranger);
    // With dontwait the send queues or fails at once instead of blocking on a handshake that will
    // be refused.
    strangerSocket->send(zmq::str_buffer("from a stranger"), zmq::send_flags::dontwait);
    QTRY_VERIFY(!refused.isEmpty());
    // The refusal carries the rejected public key first and the peer's address second, here the
    // loopback address.
    QCOMPARE(refused.first().at(0).toByteArray(), stranger.publicKey);
    QCOMPARE(refused.first().at(1).toString(), QStringLiteral("127.0.0.1"));

    auto allowedSocket = client(allowed);
    allowedSocket->send(zmq::str_buffer("from the site"), zmq::send_flags::dontwait);
    // Only the allowed client's message reaches the endpoint, so exactly one arrives and exactly
    // one acceptance is reported for its key.
    QTRY_COMPARE(received.size(), 1);
    QCOMPARE(received.first().at(0).toByteArray(), QByteArray("from the site"));
    QCOMPARE(accepted.size(), 1);
    QCOMPARE(accepted.first().at(0).toByteArray(), allowed.publicKey);
}

QTEST_GUILESS_MAIN(TestZapHandler)
#include "tst_zaphandler.moc"
