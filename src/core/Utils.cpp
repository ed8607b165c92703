#include "Utils.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

void Utils::writeFile(const QString &path, const QString &content)
{
    const QFileInfo info(path);
    if (!info.exists())
        QDir().mkpath(info.absolutePath());
    // Written beside the target and renamed over it: a browser reading the
    // page meanwhile, or a crash halfway, sees the old page or the new one,
    // never a cut one.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(content.toUtf8());
    file.commit();
}

void Utils::removeFile(const QString &path)
{
    if (QFileInfo::exists(path))
        QFile::remove(path);  // fails quietly on a folder
}

void Utils::cleanDir(const QString &folder, const QStringList &keep)
{
    QStringList kept = keep;
    kept << QStringLiteral(".") << QStringLiteral("..");
    const QDir dir(folder);
    const QStringList entries = dir.entryList(QDir::NoFilter, QDir::Unsorted);
    for (const QString &name : entries) {
        if (kept.contains(name))
            continue;
        const QString path = QStringLiteral("%1/%2").arg(folder, name);
        const QFileInfo info(path);
        // A link is removed as the link: following it would empty a folder
        // outside the one being cleaned.
        if (info.isFile() || info.isSymLink()) {
            qDebug() << QStringLiteral("Removing file: %1").arg(path);
            removeFile(path);
        } else if (info.isDir()) {
            qDebug() << QStringLiteral("Removing dir recursively: %1").arg(path);
            QDir(path).removeRecursively();
        }
    }
}
