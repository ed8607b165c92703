#include "StatusPage.h"

#include "CentralMetrics.h"
#include "HtmlText.h"
#include "HttpServerMetrics.h"
#include "IoBoardMetrics.h"
#include "Metrics.h"
#include "StatusLine.h"
#include "StreamerMetrics.h"
#include "VideoChannelMetrics.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QStringList>

namespace {

QString cell(const QString &text, const char *mark = nullptr)
{
    if (mark)
        return QStringLiteral("<td class=\"%1\">%2</td>").arg(QLatin1String(mark), HtmlText::escape(text));
    return QStringLiteral("<td>%1</td>").arg(HtmlText::escape(text));
}

QString cell(quint64 value)
{
    return QStringLiteral("<td>%1</td>").arg(value);
}

QString header(const QStringList &names)
{
    QString row = QStringLiteral("<tr>");
    for (const QString &name : names)
        row += QStringLiteral("<th>%1</th>").arg(HtmlText::escape(name));
    return row + QStringLiteral("</tr>\n");
}

QString values(const QMap<int, int> &map)
{
    QStringList parts;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        parts.append(QStringLiteral("%1=%2").arg(it.key()).arg(it.value()));
    return parts.isEmpty() ? QStringLiteral("-") : parts.join(QLatin1Char(' '));
}

QString central(const Metrics &metrics, qint64 now)
{
    const CentralMetrics &c = metrics.central();
    QString html = QStringLiteral("<h2>Central</h2>\n<table>\n");
    html += QStringLiteral("<tr><th>last ping</th>") + cell(StatusLine::age(c.lastPingMs(), now), c.lastPingMs() ? nullptr : "bad")
            + QStringLiteral("</tr>\n");
    html += QStringLiteral("<tr><th>pings</th>") + cell(c.pings()) + QStringLiteral("</tr>\n");
    html += QStringLiteral("<tr><th>last configuration push</th>") + cell(StatusLine::age(c.lastPushMs(), now))
            + QStringLiteral("</tr>\n");
    html += QStringLiteral("<tr><th>configuration pushes</th>") + cell(c.pushes()) + QStringLiteral("</tr>\n");
    return html + QStringLiteral("</table>\n");
}

QString channels(const Metrics &metrics, qint64 now)
{
    const auto list = metrics.videoChannels();
    QString html = QStringLiteral("<h2>Channels</h2>\n");
    if (list.isEmpty())
        return html + QStringLiteral("<p>No MJPEG channel in the configuration.</p>\n");
    html += QStringLiteral("<table>\n")
            + header({"DVR", "stream", "channel", "state", "last picture", "viewers", "frames sent", "frames skipped",
                      "fetches ok", "fetches failed", "last fetch error"});
    for (const auto &c : list) {
        QString state = QStringLiteral("live");
        const char *mark = "good";
        if (c->failing()) {
            state = QStringLiteral("failing");
            mark = "bad";
        } else if (c->fetchesOk() == 0) {
            state = QStringLiteral("not watched yet");
            mark = nullptr;
        }
        html += QStringLiteral("<tr>") + cell(c->dvr()) + cell(c->stream()) + cell(QString::number(c->channel()))
                + cell(state, mark) + cell(StatusLine::age(c->lastFrameMs(), now)) + cell(quint64(c->viewers()))
                + cell(c->framesSent()) + cell(c->framesSkipped()) + cell(c->fetchesOk()) + cell(c->fetchesFailed())
                + cell(c->lastError().isEmpty() ? QStringLiteral("-") : c->lastError()) + QStringLiteral("</tr>\n");
    }
    return html + QStringLiteral("</table>\n");
}

QString boards(const Metrics &metrics, qint64 now)
{
    const auto list = metrics.ioBoards();
    QString html = QStringLiteral("<h2>IO boards</h2>\n");
    if (list.isEmpty())
        return html + QStringLiteral("<p>No IO board in the configuration.</p>\n");
    html += QStringLiteral("<table>\n")
            + header({"DVR", "board", "state", "last poll", "inputs", "outputs", "pending changes", "polls ok",
                      "polls failed", "last poll error"});
    for (const auto &b : list) {
        QString state = QStringLiteral("polled");
        const char *mark = "good";
        if (b->failing()) {
            state = QStringLiteral("failing");
            mark = "bad";
        } else if (b->lastPollMs() == 0) {
            // A board is polled from the first time its page reads it.
            state = QStringLiteral("not read yet");
            mark = nullptr;
        }
        html += QStringLiteral("<tr>") + cell(b->dvr()) + cell(b->board()) + cell(state, mark)
                + cell(StatusLine::age(b->lastPollMs(), now)) + cell(values(b->inputs())) + cell(values(b->outputs()))
                + cell(quint64(b->pendingChanges())) + cell(b->pollsOk()) + cell(b->pollsFailed())
                + cell(b->lastError().isEmpty() ? QStringLiteral("-") : b->lastError()) + QStringLiteral("</tr>\n");
    }
    return html + QStringLiteral("</table>\n");
}

QString streamers(const Metrics &metrics, qint64 now)
{
    const auto list = metrics.streamers();
    QString html = QStringLiteral("<h2>Streamers</h2>\n");
    if (list.isEmpty())
        return html + QStringLiteral("<p>No RTSP stream in the configuration.</p>\n");
    html += QStringLiteral("<table>\n") + header({"port", "state", "last ping", "launches"});
    for (const auto &s : list) {
        html += QStringLiteral("<tr>") + cell(s->port())
                + (s->isUp() ? cell(QStringLiteral("up"), "good") : cell(QStringLiteral("down"), "bad"))
                + cell(StatusLine::age(s->lastPingMs(), now)) + cell(s->launches()) + QStringLiteral("</tr>\n");
    }
    return html + QStringLiteral("</table>\n");
}

QString ports(const Metrics &metrics)
{
    const auto list = metrics.httpServers();
    QString html = QStringLiteral("<h2>Listening ports</h2>\n");
    if (list.isEmpty())
        return html + QStringLiteral("<p>No HTTP server.</p>\n");
    html += QStringLiteral("<table>\n") + header({"server", "port", "state", "connections", "requests", "bad requests"});
    for (const auto &p : list) {
        html += QStringLiteral("<tr>") + cell(p->server()) + cell(QString::number(p->port()))
                + (p->isListening() ? cell(QStringLiteral("listening"), "good")
                                    : cell(QStringLiteral("not listening"), "bad"))
                + cell(quint64(p->connections())) + cell(p->requests()) + cell(p->badRequests())
                + QStringLiteral("</tr>\n");
    }
    return html + QStringLiteral("</table>\n");
}

} // namespace

QByteArray StatusPage::build(const Metrics &metrics, qint64 nowMs)
{
    QString version = QCoreApplication::applicationVersion();
    QString html = QStringLiteral(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"refresh\" content=\"10\">\n<title>KORVA status</title>\n"
        "<style>body{font-family:sans-serif;margin:1em}table{border-collapse:collapse;margin-bottom:1em}"
        "th,td{border:1px solid #bbb;padding:.2em .6em;text-align:left}.good{color:#070}"
        ".bad{color:#b00;font-weight:bold}</style>\n</head>\n<body>\n<h1>KORVA site status</h1>\n");
    html += QStringLiteral("<p id=\"summary\">%1</p>\n").arg(HtmlText::escape(StatusLine::build(metrics, nowMs)));
    html += QStringLiteral("<p>Version %1, page made %2 UTC</p>\n")
                .arg(HtmlText::escape(version.isEmpty() ? QStringLiteral("unknown") : version),
                     QDateTime::fromMSecsSinceEpoch(nowMs, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    html += central(metrics, nowMs);
    html += channels(metrics, nowMs);
    html += boards(metrics, nowMs);
    html += streamers(metrics, nowMs);
    html += ports(metrics);
    html += QStringLiteral("</body>\n</html>\n");
    return html.toUtf8();
}
