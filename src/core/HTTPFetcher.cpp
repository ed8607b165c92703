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
    request.setTransferTimeout(m_transferTimeout);
    m_data.clear();
    m_tooLarge = false;

    QNetworkReply *reply = m_network.get(request);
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

void HTTPFetcher::httpReadyRead()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply || m_tooLarge)
        return;
    if (m_data.size() + reply->bytesAvailable() > m_maxBodySize) {
        m_tooLarge = true;
        reply->abort();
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
    } else if (reply->error() == QNetworkReply::NoError) {
        emit fetched();
    } else {
        emit error(reply->errorString());
    }
}
