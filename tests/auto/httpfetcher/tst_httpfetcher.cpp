#include "HTTPFetcher.h"

#include "TestSupport.h"

#include <QHostAddress>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

// A one-route peer on 127.0.0.1: records each request's head and answers
// with a canned reply, or never answers at all.
class Peer : public QObject
{
    Q_OBJECT
public:
    Peer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                    m_buffer += socket->readAll();
                    const int end = m_buffer.indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    heads.append(m_buffer.left(end));
                    m_buffer.clear();
                    if (!reply.isEmpty())
                        socket->write(reply);
                });
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/snapshot0.jpg").arg(m_server.serverPort()); }
    QByteArray header(int request, const QByteArray &name) const
    {
        for (const QByteArray &line : heads.value(request).split('\n')) {
            const int colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
    bool hasHeader(int request, const QByteArray &name) const
    {
        return heads.value(request).toLower().contains("\n" + name.toLower() + ":");
    }

    static QByteArray ok(const QByteArray &body)
    {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }

    QList<QByteArray> heads;
    QByteArray reply = ok("jpeg");

private:
    QTcpServer m_server;
    QByteArray m_buffer;
};

class tst_HTTPFetcher : public QObject
{
    Q_OBJECT
private slots:
    void credentials_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QByteArray>("authorization");  // empty: no header at all
        QTest::newRow("both") << "admin" << "secret" << QByteArray("Basic " + QByteArray("admin:secret").toBase64());
        QTest::newRow("user only") << "admin" << "" << QByteArray("Basic " + QByteArray("admin:").toBase64());
        QTest::newRow("password only") << "" << "secret" << QByteArray("Basic " + QByteArray(":secret").toBase64());
        QTest::newRow("none") << "" << "" << QByteArray();
    }
    void credentials()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QByteArray, authorization);
        Peer peer;
        HTTPFetcher fetcher;
        fetcher.setCredentials(user, password);
        fetcher.setUrl(peer.url());
        QSignalSpy fetched(&fetcher, &HTTPFetcher::fetched);
        fetcher.fetch();
        QVERIFY(fetched.wait(5000));
        QCOMPARE(peer.heads.size(), 1);
        QCOMPARE(peer.hasHeader(0, "Authorization"), !authorization.isEmpty());
        QCOMPARE(peer.header(0, "Authorization"), authorization);
        QCOMPARE(peer.header(0, "Cache-Control"), QByteArray("no-cache"));
        QVERIFY(peer.heads.at(0).startsWith("GET /snapshot0.jpg HTTP/1.1"));
        QCOMPARE(fetcher.data(), QByteArray("jpeg"));
    }

    void secondFetchStartsEmpty()
    {
        Peer peer;
        HTTPFetcher fetcher;
        fetcher.setUrl(peer.url());
        QSignalSpy fetched(&fetcher, &HTTPFetcher::fetched);
        fetcher.fetch();
        QVERIFY(fetched.wait(5000));
        peer.reply = Peer::ok("second");
        fetcher.fetch();
        QVERIFY(fetcher.data().isEmpty());
        QVERIFY(fetched.wait(5000));
        QCOMPARE(fetcher.data(), QByteArray("second"));
        QCOMPARE(fetcher.pendingCount(), 0);
    }

    void failures_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<qint64>("maxBody");
        QTest::newRow("401") << QByteArray("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n") << 10000 << qint64(1024);
        QTest::newRow("500") << QByteArray("HTTP/1.1 500 Oops\r\nContent-Length: 3\r\n\r\nbad") << 10000 << qint64(1024);
        // Accepts, reads the request, never answers.
        QTest::newRow("silent peer") << QByteArray() << 300 << qint64(1024);
        QTest::newRow("body too large") << Peer::ok(QByteArray(4096, 'x')) << 10000 << qint64(1024);
    }
    void failures()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, timeout);
        QFETCH(qint64, maxBody);
        Peer peer;
        peer.reply = reply;
        HTTPFetcher fetcher;
        fetcher.setUrl(peer.url());
        fetcher.setTransferTimeout(timeout);
        fetcher.setMaxBodySize(maxBody);
        QSignalSpy fetched(&fetcher, &HTTPFetcher::fetched);
        QSignalSpy failed(&fetcher, &HTTPFetcher::error);
        fetcher.fetch();
        QVERIFY(failed.wait(5000));
        QCOMPARE(failed.size(), 1);
        QVERIFY(!failed.at(0).at(0).toString().isEmpty());
        QCOMPARE(fetched.size(), 0);
        QCOMPARE(fetcher.pendingCount(), 0);
        QVERIFY(fetcher.data().size() <= maxBody);

        // Still usable afterwards.
        peer.reply = Peer::ok("fine");
        fetcher.fetch();
        QVERIFY(fetched.wait(5000));
        QCOMPARE(fetcher.data(), QByteArray("fine"));
    }

    void refusedConnection()
    {
        HTTPFetcher fetcher;
        fetcher.setUrl(QStringLiteral("http://127.0.0.1:%1/alarm.htm").arg(TestSupport::freePort()));
        QSignalSpy failed(&fetcher, &HTTPFetcher::error);
        fetcher.fetch();
        QVERIFY(failed.wait(5000));
        QCOMPARE(failed.size(), 1);
    }

    void abortEmitsOncePerPendingReply()
    {
        HTTPFetcher idle;
        QSignalSpy idleFailed(&idle, &HTTPFetcher::error);
        idle.abort();
        QCOMPARE(idleFailed.size(), 0);

        Peer peer;
        peer.reply.clear();
        HTTPFetcher fetcher;
        fetcher.setUrl(peer.url());
        QSignalSpy failed(&fetcher, &HTTPFetcher::error);
        fetcher.fetch();
        QVERIFY(TestSupport::waitUntil([&] { return peer.heads.size() == 1; }, 5000));
        fetcher.abort();
        QCOMPARE(failed.size(), 1);
        QCOMPARE(fetcher.pendingCount(), 0);
        QTest::qWait(50);
        QCOMPARE(failed.size(), 1);
    }
};

QTEST_GUILESS_MAIN(tst_HTTPFetcher)
#include "tst_httpfetcher.moc"
