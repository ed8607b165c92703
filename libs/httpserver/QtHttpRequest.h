#pragma once

#include "QtHttpHeaderList.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class QtHttpClientWrapper;
class QtHttpServer;

// One parsed request as the application sees it. A child of the server; the
// connection releases it once its reply has been sent.
class QtHttpRequest : public QObject
{
    Q_OBJECT

public:
    explicit QtHttpRequest(QtHttpClientWrapper *client, QtHttpServer *parent);

    QUrl url() const { return m_url; }
    QString command() const { return m_command; }
    // HEAD: the application answers as for GET but must change nothing
    // (the server sends no body).
    bool isHead() const { return m_command == QLatin1String("HEAD"); }
    // Header names are matched without regard to letter case.
    QByteArray header(const QByteArray &name) const { return m_headers.value(name); }
    QList<QByteArray> headerNames() const { return m_headers.names(); }
    QByteArray rawData() const { return m_rawData; }
    int rawDataSize() const { return m_rawData.size(); }
    QtHttpServer *server() const { return m_server; }
    // The connection the request came on; null once it is gone.
    QtHttpClientWrapper *client() const;

public slots:
    void setUrl(const QUrl &url) { m_url = url; }
    void setCommand(const QString &command) { m_command = command; }
    void addHeader(const QByteArray &header, const QByteArray &value);
    void appendRawData(const QByteArray &data) { m_rawData.append(data); }

private:
    QUrl m_url;
    QString m_command;
    QByteArray m_rawData;
    QtHttpServer *m_server;
    QPointer<QtHttpClientWrapper> m_client;
    QtHttpHeaderList m_headers;
};
