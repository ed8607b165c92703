#pragma once

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QSize>
#include <QString>

// Draws the JPEG snapshots of the simulated cameras. Each channel has a
// background drawn once and cached; a live frame copies it and draws only
// what changes (frame counter, time, a moving bar), then encodes. Static
// frames are encoded once per channel and served as they are.
// Needs a QGuiApplication (text drawing uses the platform's fonts).
class SnapshotRenderer
{
public:
    SnapshotRenderer(const QSize &size, int quality, const QString &name);

    // The next live frame of the channel; its counter advances by one.
    // profile, if not empty, is written on the picture.
    QByteArray render(int channel, const QByteArray &profile = QByteArray());

    // The same picture, not encoded (RGB32), for the video streams.
    QImage picture(int channel, const QByteArray &profile = QByteArray());

    // The channel's fixed picture, encoded on first use.
    QByteArray staticFrame(int channel);

    // Frames rendered so far for the channel.
    quint64 frameCount(int channel) const { return m_counters.value(channel); }

private:
    const QImage &background(int channel);
    QByteArray encode(const QImage &image) const;

    QSize m_size;
    int m_quality;
    QString m_name;
    QHash<int, QImage> m_backgrounds;
    QHash<int, QByteArray> m_static;
    QHash<int, quint64> m_counters;
};
