#include "HTTPFetcher.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

HTTPFetcher::HTTPFetcher(QObject *parent)
    : QObject(parent)
{
}

HTTPFetcher::~HTTPFetcher()
{
    // Replies still running die with the network manager; nobody listens.
    for (QNetworkReply *reply : qAsConst(m_pending))
        reply->disconnect(this);
}

void HTTPFetcher::setCredentials(const QString &user, const QString &password)
{
    m_user = user;
    m_password = password;
}

void HTTPFetcher::setUrl(const QString &url)
{
    m_url = url;
}

void HTTPFetcher::fetch()
{
    QNetworkRequest request(QUrl(m_url, QUrl::TolerantMode));
    if (!m_user.isEmpty() || !m_password.isEmpty()) {
        const QByteArray pair = QStringLiteral("%1:%2").arg(m_user, m_password).toLocal8Bit();
        request.setRawHeader("Authorization", "Basic " + pair.toBase64());
    }
    request.setRawHeader("Cache-Control", "no-cache");
    // Asked for gzip, Qt inflates in its own thread without bound: a small
    // hostile body could grow to gigabytes before we see a byte of it.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setTransferTimeout(m_transferTimeout);
    m_data.clear();
    m_tooLarge = false;
    m_encoded = false;
    m_statusCode = 0;

    QNetworkReply *reply = m_network.get(request);
    reply->setReadBufferSize(ReadAhead);
    connect(reply, &QNetworkReply::metaDataChanged, this, &HTTPFetcher::httpMetaDataChanged);
    connect(reply, &QNetworkReply::readyRead, this, &HTTPFetcher::httpReadyRead);
    connect(reply, &QNetworkReply::finished, this, &HTTPFetcher::httpFinished);
    m_pending.append(reply);
}

void HTTPFetcher::abort()
{
    // abort() finishes each reply at once, and httpFinished() takes it out
    // of the list: walk over a copy.
    const QList<QNetworkReply *> replies = m_pending;
    for (QNetworkReply *reply : replies)
        reply->abort();
    m_pending.clear();
}

void HTTPFetcher::refuseTooLarge(QNetworkReply *reply)
{
    m_tooLarge = true;
    m_data = QByteArray();  // give the memory back now, not at the next fetch
    reply->abort();
}

void HTTPFetcher::httpMetaDataChanged()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply || m_tooLarge || m_encoded)
        return;
    m_statusCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Refused on its announced length, before any of it is read.
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity") {
        // Asked for identity: a packed body is not what we can use.
        m_encoded = true;
        m_data = QByteArray();
        reply->abort();
        return;
    }
    bool known = false;
    const qint64 length = reply->rawHeader("Content-Length").trimmed().toLongLong(&known);
    if (known && length > m_maxBodySize)
        refuseTooLarge(reply);
    else if (known && length > 0)
        m_data.reserve(int(length));
}

void HTTPFetcher::httpReadyRead()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply || m_tooLarge || m_encoded)
        return;
    if (m_data.size() + reply->bytesAvailable() > m_maxBodySize) {
        refuseTooLarge(reply);
        return;
    }
    m_data.append(reply->readAll());
}

void HTTPFetcher::httpFinished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    m_pending.removeOne(reply);
    reply->deleteLater();
    if (m_tooLarge) {
        m_tooLarge = false;
        emit error(QStringLiteral("Reply body larger than %1 bytes").arg(m_maxBodySize));
    } else if (m_encoded) {
        m_encoded = false;
        emit error(QStringLiteral("Reply body in an encoding that was not asked for"));
    } else if (reply->error() == QNetworkReply::NoError) {
        emit fetched();
    } else {
        emit error(reply->errorString());
    }
}
