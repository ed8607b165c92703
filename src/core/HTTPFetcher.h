#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>

class QNetworkReply;

// One GET of one resource from a DVR or camera, optionally with Basic
// authentication; the whole body is collected in memory. Reusable: each
// fetch() starts a new request to the same URL with the same credentials.
// A fetch ends in fetched() or error(msg), never silently: a peer that does
// not answer within the transfer time-out and a body above the size limit
// are errors too.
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
    // What the network layer may take in ahead of us: with the body limit
    // this bounds what one DVR can make the service hold.
    static constexpr qint64 ReadAhead = 1024 * 1024;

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

signals:
    void fetched();
    void error(const QString &msg);

private slots:
    void httpReadyRead();
    void httpMetaDataChanged();
    void httpFinished();

private:
    QString m_user;
    QString m_password;
    QString m_url;
    QNetworkAccessManager m_network;
    QByteArray m_data;
    QList<QNetworkReply *> m_pending;
    int m_transferTimeout = TransferTimeout;
    qint64 m_maxBodySize = MaxBodySize;
    bool m_tooLarge = false;
    bool m_encoded = false;
    int m_statusCode = 0;

    void refuseTooLarge(QNetworkReply *reply);
};
