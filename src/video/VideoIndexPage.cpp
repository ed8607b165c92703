/*
 * Renders the index pages a browser walks through: DVRs, then one DVR's streams, then one stream's
 * channels. Every link is absolute and built from the same segments, "/<dvr>/<stream>/<channel>",
 * so VideoPath can read back what these pages write. dvrList and streamList wrap their body in
 * frame; channelList returns its body bare. Each name is escaped for display and encoded
 * separately for its link.
 */
#include "VideoIndexPage.h"

#include "Config.h"
#include "HtmlText.h"

#include <QUrl>

QString VideoIndexPage::typeName(int type)
{
    switch (type) {
    case 0:
        return QStringLiteral("VPON mjpg");
    case 1:
        return QStringLiteral("AXIS rtsp");
    case 2:
        return QStringLiteral("IPCam");
    case 3:
        return QStringLiteral("AXIS Mjpg");
    default:
        return QStringLiteral("UNKNOW stream");
    }
}

QString VideoIndexPage::frame(const QString &body)
{
    // Built by concatenation, not arg(): a name holding "%1" stays as it is.
    return QStringLiteral("<!DOCTYPE html><html><head><title>DVRs</title><body>") + body
        + QStringLiteral("</body></html>");
}

QString VideoIndexPage::dvrList(const Config &config)
{
    QString body = QStringLiteral("<h1>List of available DVRs:</h1><ol>");
    for (const DVRInfo &dvr : config.dvrs) {
        // A percent-encoded link holds no character that needs escaping.
        body += QStringLiteral("<li><a href=\"/") + HtmlText::urlSegment(dvr.name) + QStringLiteral("\">")
            + HtmlText::escape(dvr.name) + QStringLiteral("</a></li>");
    }
    body += QStringLiteral("</ol>");
    return frame(body);
}

QString VideoIndexPage::streamList(const Config &config, const DVRInfo &dvr)
{
    const QString dvrLink = HtmlText::urlSegment(dvr.name);
    QString body = QStringLiteral("<h1>List of available Streams in ") + HtmlText::escape(dvr.name)
        + QStringLiteral(":</h1><ol>");
    // value() on the Qt container gives an empty list for a DVR id with no streams, so the page
    // then shows only its heading and an empty list.
    for (const int id : config.streamIdsByDvr.value(dvr.id)) {
        // An id missing from config.streams yields a default-constructed StreamInfo, which is
        // still listed under its default name and type.
        const StreamInfo stream = config.streams.value(id);
        body += QStringLiteral("<li><a href=\"/") + dvrLink + QLatin1Char('/') + HtmlText::urlSegment(stream.name)
            + QStringLiteral("\">") + HtmlText::escape(stream.name) + QStringLiteral(" (") + typeName(stream.type)
            + QStringLiteral(")</a></li>");
    }
    body += QStringLiteral("</ol>");
    return frame(body);
}

QString VideoIndexPage::channelList(const DVRInfo &dvr, const StreamInfo &stream)
{
    // The link is built once with its trailing '/', so each item only appends its number; channel
    // 3 of a stream links to "/<dvr>/<stream>/3".
    const QString link = QLatin1Char('/') + HtmlText::urlSegment(dvr.name) + QLatin1Char('/') + HtmlText::urlSegment(stream.name)
        + QLatin1Char('/');
    QString page = QStringLiteral("<h1>List of Channels in ") + HtmlText::escape(stream.name) + QStringLiteral(":</h1><ol>");
    for (const int channel : stream.channels) {
        // A plain integer needs neither HTML escaping nor percent-encoding, so the same text
        // serves as link segment and label.
        const QString number = QString::number(channel);
        page += QStringLiteral("<li><a href=\"") + link + number + QStringLiteral("\">") + number
            + QStringLiteral("</a></li>");
    }
    page += QStringLiteral("</ol>");
    return page;
}
