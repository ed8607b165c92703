#pragma once

#include <QObject>
#include <QStringList>

// File-system chores. None of them reports failure: what cannot be written or
// removed is skipped and the rest goes on.
class Utils : public QObject
{
    Q_OBJECT
public:
    // Writes content as UTF-8 (no BOM, no added line end), creating missing
    // folders; an existing file is replaced whole, by rename.
    static void writeFile(const QString &path, const QString &content);
    // Removes a file; a folder at the path is left alone.
    static void removeFile(const QString &path);
    // Empties a folder except for the names in keep (case-sensitive).
    static void cleanDir(const QString &folder, const QStringList &keep);
};
