#pragma once

#include "CurveKeyFile.h"

#include <QString>

// The service's own CURVE key pair, in <application folder>/keys/service.key
// (the folder mode 0700, the file 0600), made the first time it is needed.
class ServiceKey
{
public:
    static QString folderPath(const QString &appDir);
    static QString filePath(const QString &appDir);

    // Makes the folder when missing; refuses one that another user owns or
    // that others may enter; then reads (or first makes) the pair.
    static bool load(const QString &appDir, CurveKeyPair *pair, QString *error);
};
