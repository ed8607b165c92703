/*
 * Sends one HTTP GET per fetch() to the stored URL and reports the outcome through fetched() or
 * error(). fetch() takes the idle connection kept from the previous fetch when it can still reach
 * the same host and port, and otherwise creates a child HttpConnection. The connection waits in
 * m_pending until its finished() reaches onFinished(). onFinished() copies the status and body,
 * keeps the connection as m_idle when it may be reused, and emits one signal. abort() empties
 * m_pending and reports each entry as canceled; m_pending and m_idle are never both holding the
 * same connection.
 */
#include "HTTPFetcher.h"

#include "HttpConnection.h"

#include <QUrl>

HTTPFetcher::HTTPFetcher(QObject *parent)
    : QObject(parent)
{
}

// The connections are children: they close without a word.
HTTPFetcher::~HTTPFetcher() = default;

void HTTPFetcher::setCredentials(const QString &user, const QString &password)
{
    m_user = user;
    m_password = password;
}

void HTTPFetcher::setUrl(const QString &url)
{
    m_url = url;
}

QByteArray HTTPFetcher::requestText(const QString &url, const QString &user, const QString &password)
{
    const QUrl parsed(url, QUrl::TolerantMode);
    QByteArray target = parsed.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (parsed.hasQuery())
        target += '?' + parsed.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = parsed.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (parsed.port(80) != 80)
        host += ':' + QByteArray::number(parsed.port());

    QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    if (!user.isEmpty() || !password.isEmpty()) {
        // The credentials are sent when either part is set. User "admin" with an empty password
        // still sends "admin:" in Base64.
        const QByteArray pair = QStringLiteral("%1:%2").arg(user, password).toLocal8Bit();
        request += "Authorization: Basic " + pair.toBase64() + "\r\n";
    }
    // Identity only: a packed body could inflate far beyond what it weighs
    // on the wire.
    request += "Cache-Control: no-cache\r\nAccept-Encoding: identity\r\nConnection: keep-alive\r\n\r\n";
    return request;
}

void HTTPFetcher::fetch()
{
    // Cleared first, so data() and statusCode() no longer show the previous fetch, even when this
    // one fails at once.
    m_data = QByteArray();
    m_statusCode = 0;

    const QUrl url(m_url, QUrl::TolerantMode);
    HttpConnection *connection = nullptr;
    // canReuse() also requires the socket to be connected, idle and marked reusable by the last
    // reply.
    if (m_idle && m_idle->canReuse(url.host(), quint16(url.port(80)))) {
        connection = m_idle;
    } else {
        // deleteLater rather than delete, since fetch() may run from a slot of that connection's
        // own signal.
        if (m_idle)
            m_idle->deleteLater();
        connection = new HttpConnection(this);
        // Only new connections are connected here; a reused one already is, so finished() reaches
        // onFinished() once per fetch.
        connect(connection, &HttpConnection::finished, this, &HTTPFetcher::onFinished);
    }
    // A connection is either idle or pending, never both.
    m_idle = nullptr;
    m_pending.append(connection);
    // fail() delivers its error through a zero-length timer, so error() arrives from the event
    // loop after fetch() returns, as with any other failure. An explicit port 0 is caught by the
    // check on url.port(80).
    if (url.scheme() != QLatin1String("http") || url.host().isEmpty() || url.port(80) < 1) {
        connection->fail(QStringLiteral("Cannot fetch %1: only http URLs with a host").arg(
            url.toDisplayString(QUrl::RemoveUserInfo)));
        return;
    }
    connection->start(url.host(), quint16(url.port(80)), requestText(m_url, m_user, m_password),
                      m_maxBodySize, m_transferTimeout);
}

void HTTPFetcher::abort()
{
    // Each aborted fetch reports once; a slot may start a new fetch, so the
    // list is taken first.
    const QList<HttpConnection *> pending = m_pending;
    m_pending.clear();
    for (HttpConnection *connection : pending) {
        // HttpConnection::abort() emits no finished(), so this loop is the only report for each
        // aborted fetch.
        connection->abort();
        connection->deleteLater();
        emit error(QStringLiteral("Operation canceled"));
    }
}

void HTTPFetcher::onFinished()
{
    auto *connection = qobject_cast<HttpConnection *>(sender());
    // A finished() from a connection that is no longer pending is ignored.
    if (!connection || !m_pending.removeOne(connection))
        return;
    const QString failure = connection->errorText();
    HttpResponseParser &response = connection->response();
    // A failed exchange reports status 0 even when a status line had arrived.
    m_statusCode = failure.isEmpty() ? response.statusCode() : 0;
    // On failure the connection has already reset its parser, so the body is empty.
    m_data = response.takeBody();
    const QByteArray reason = response.reasonPhrase();
    // The newest open connection is kept for the next fetch.
    const QUrl url(m_url, QUrl::TolerantMode);
    // The check uses the current m_url. It passes only when the reply allowed keep-alive and
    // nothing followed it.
    if (connection->canReuse(url.host(), quint16(url.port(80)))) {
        if (m_idle)
            m_idle->deleteLater();
        m_idle = connection;
    } else {
        connection->deleteLater();
    }

    if (!failure.isEmpty()) {
        emit error(failure);
    } else if (m_statusCode >= 400) {
        emit error(QStringLiteral("Error transferring %1 - server replied: %2 %3")
                       .arg(url.toDisplayString(QUrl::RemoveUserInfo))
                       .arg(m_statusCode)
                       .arg(QString::fromLatin1(reason)));
    } else {
        emit fetched();
    }
}
