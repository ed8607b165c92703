/*
 * Draws a channel's frames in layers. A background cached per channel holds a hue gradient, a
 * grid, the channel label and the name. A live picture copies it and adds a moving bar, the frame
 * counter and the time. render JPEG-encodes that picture. staticFrame caches its encoded bytes and
 * never advances the counter.
 */
#include "SnapshotRenderer.h"

#include <QBuffer>
#include <QColor>
#include <QFont>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QTime>

SnapshotRenderer::SnapshotRenderer(const QSize &size, int quality, const QString &name)
    : m_size(size)
    , m_quality(quality)
    , m_name(name)
{
}

namespace {

QFont fontOfHeight(int px, bool bold = false)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(qMax(6, px));
    font.setBold(bold);
    return font;
}

} // namespace

// The reference points into m_backgrounds, and callers copy the image at once.
const QImage &SnapshotRenderer::background(int channel)
{
    auto it = m_backgrounds.find(channel);
    if (it != m_backgrounds.end())
        return it.value();

    const int w = m_size.width();
    const int h = m_size.height();
    QImage image(m_size, QImage::Format_RGB32);
    QPainter p(&image);
    // A hue per channel, so neighbouring tiles of a wall are told apart at a glance.
    const int hue = (channel * 47) % 360;
    QLinearGradient gradient(0, 0, w, h);
    gradient.setColorAt(0, QColor::fromHsv(hue, 160, 150));
    gradient.setColorAt(1, QColor::fromHsv(hue, 200, 50));
    p.fillRect(image.rect(), gradient);
    p.setPen(QColor(255, 255, 255, 40));
    // Grid spacing is an eighth of the height, at least 8 px: for h = 480 it is 60.
    const int step = qMax(8, h / 8);
    for (int x = 0; x < w; x += step)
        p.drawLine(x, 0, x, h);
    for (int y = 0; y < h; y += step)
        p.drawLine(0, y, w, y);
    p.setPen(Qt::white);
    p.setFont(fontOfHeight(h / 5, true));
    // The label is centred in the upper 55%, which keeps it clear of the text band that picture
    // and staticFrame draw over the bottom quarter.
    p.drawText(QRect(0, 0, w, h * 55 / 100), Qt::AlignCenter, QStringLiteral("CH %1").arg(channel));
    p.setFont(fontOfHeight(h / 18));
    p.drawText(QRect(h / 30, h / 30, w, h / 12), Qt::AlignLeft | Qt::AlignVCenter, m_name);
    p.end();
    // insert returns an iterator to the stored copy, so the returned reference stays with the
    // cache and not with the local image.
    return m_backgrounds.insert(channel, image).value();
}

QByteArray SnapshotRenderer::encode(const QImage &image) const
{
    QByteArray bytes;
    // The JPEG goes into an in-memory QByteArray through a QBuffer, and the bytes are returned
    // whole. A failed write leaves them empty.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(m_quality);
    writer.write(image);
    return bytes;
}

QByteArray SnapshotRenderer::render(int channel, const QByteArray &profile)
{
    return encode(picture(channel, profile));
}

QImage SnapshotRenderer::picture(int channel, const QByteArray &profile)
{
    // The counter is pre-incremented per channel, so a channel's first picture is frame 1.
    const quint64 frame = ++m_counters[channel];
    QImage image = background(channel).copy();
    const int w = m_size.width();
    const int h = m_size.height();
    QPainter p(&image);

    // A bar sweeping across the lower part moves visibly from frame to frame.
    const int barW = qMax(4, w / 16);
    // The bar moves w/40 px (at least 2) per frame and wraps over w + barW positions, starting
    // barW px off the left edge. For w = 640: barW = 40 and the step is 16, so frame 1 gives 16 %
    // 680 − 40 = −24.
    const int barX = int((frame * quint64(qMax(2, w / 40))) % quint64(w + barW)) - barW;
    p.fillRect(QRect(barX, h * 62 / 100, barW, h / 10), QColor(255, 210, 0));

    // A translucent black band over the bottom quarter keeps the white text readable on any hue.
    p.fillRect(QRect(0, h * 75 / 100, w, h / 4), QColor(0, 0, 0, 150));
    p.setPen(Qt::white);
    p.setFont(fontOfHeight(h / 12, true));
    QString line = QStringLiteral("frame %1   %2").arg(frame).arg(QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz")));
    p.drawText(QRect(h / 30, h * 75 / 100, w - h / 15, h / 8), Qt::AlignLeft | Qt::AlignVCenter, line);
    if (!profile.isEmpty()) {
        p.setFont(fontOfHeight(h / 18));
        p.drawText(QRect(h / 30, h * 87 / 100, w - h / 15, h / 9), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("profile %1").arg(QString::fromLatin1(profile)));
    }
    p.end();
    return image;
}

QByteArray SnapshotRenderer::staticFrame(int channel)
{
    // The cached bytes are returned, so every call after the first for a channel skips both
    // drawing and encoding.
    auto it = m_static.find(channel);
    if (it != m_static.end())
        return it.value();
    QImage image = background(channel).copy();
    QPainter p(&image);
    const int h = m_size.height();
    p.fillRect(QRect(0, h * 75 / 100, m_size.width(), h / 4), QColor(0, 0, 0, 150));
    p.setPen(Qt::white);
    p.setFont(fontOfHeight(h / 12, true));
    p.drawText(QRect(h / 30, h * 75 / 100, m_size.width(), h / 8), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("static picture"));
    p.end();
    return m_static.insert(channel, encode(image)).value();
}
