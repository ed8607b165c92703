#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

class HttpConnection;

// One GET of one resource from a DVR or camera, optionally with Basic
// authentication; the whole body is collected in memory. Reusable: each
// fetch() starts a new request to the same URL with the same credentials,
// on the connection of the last one while the DVR keeps it open.
// A fetch ends in fetched() or error(msg), never silently: a peer that does
// not answer within the transfer time-out, a body above the size limit and
// an HTTP error status are errors too. Redirects are not followed: a 3xx
// reply is fetched as it is (see statusCode()).
class HTTPFetcher : public QObject
{
    Q_OBJECT
public:
    // A DVR that accepts the connection and never answers must not freeze
    // the channel or board that polls it.
    static constexpr int TransferTimeout = 10000;
    // Snapshots and alarm pages are small; a larger body is a broken or
    // hostile device, not a picture.
    static constexpr qint64 MaxBodySize = 16 * 1024 * 1024;

    explicit HTTPFetcher(QObject *parent = nullptr);
    ~HTTPFetcher() override;

    void setCredentials(const QString &user, const QString &password);
    void setUrl(const QString &url);
    QString url() const { return m_url; }

    // For tests: a shorter time-out, a smaller body limit.
    void setTransferTimeout(int msec) { m_transferTimeout = msec; }
    void setMaxBodySize(qint64 bytes) { m_maxBodySize = bytes; }

    void fetch();
    void abort();
    // Body of the current or last fetch; valid until the next fetch().
    const QByteArray &data() const { return m_data; }
    // HTTP status of the last reply (0 before any, or when none came).
    int statusCode() const { return m_statusCode; }
    int pendingCount() const { return m_pending.size(); }

    // The request a fetch sends, for the URL and credentials given.
    static QByteArray requestText(const QString &url, const QString &user, const QString &password);

signals:
    void fetched();
    void error(const QString &msg);

private slots:
    void onFinished();

private:
    QString m_user;
    QString m_password;
    QString m_url;
    QByteArray m_data;
    QList<HttpConnection *> m_pending;
    // The connection of the last fetch, kept open for the next one.
    HttpConnection *m_idle = nullptr;
    int m_transferTimeout = TransferTimeout;
    qint64 m_maxBodySize = MaxBodySize;
    int m_statusCode = 0;
};
