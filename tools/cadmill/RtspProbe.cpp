#include "RtspProbe.h"

#include <QTcpSocket>

namespace {

constexpr int kMaxStatusLine = 4096;

} // namespace

RtspProbe::RtspProbe(const QString &url, int timeoutMs, QObject *parent)
    : QObject(parent), m_url(RtspUrl::parse(url)), m_socket(new QTcpSocket(this))
{
    m_timeout.setSingleShot(true);
    m_timeout.setInterval(timeoutMs);
    connect(&m_timeout, &QTimer::timeout, this, [this] { finish(false, QStringLiteral("no answer in time")); });
    connect(m_socket, &QTcpSocket::connected, this, [this] { m_socket->write(m_url.optionsRequest(1)); });
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this] { finish(false, m_socket->errorString()); });
    connect(m_socket, &QTcpSocket::readyRead, this, [this] {
        m_buffer += m_socket->read(kMaxStatusLine - m_buffer.size());
        const int eol = m_buffer.indexOf('\n');
        if (eol < 0) {
            if (m_buffer.size() >= kMaxStatusLine)
                finish(false, QStringLiteral("not an RTSP server"));
            return;
        }
        int code = 0;
        QString reason;
        if (RtspUrl::parseStatusLine(m_buffer.left(eol), &code, &reason))
            finish(true, QStringLiteral("RTSP %1 %2").arg(QString::number(code), reason).trimmed());
        else
            finish(false, QStringLiteral("not an RTSP server"));
    });
}

void RtspProbe::start()
{
    if (!m_url.valid) {
        // Reported from the event loop, like every other outcome.
        QMetaObject::invokeMethod(this, [this] { finish(false, QStringLiteral("not an RTSP URL")); },
                                  Qt::QueuedConnection);
        return;
    }
    m_timeout.start();
    m_socket->connectToHost(m_url.host, m_url.port);
}

void RtspProbe::finish(bool reachable, const QString &detail)
{
    if (m_done)
        return;
    m_done = true;
    m_timeout.stop();
    m_socket->abort();
    emit finished(reachable, detail);
}
