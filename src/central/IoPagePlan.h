#pragma once

#include "DVRInfo.h"
#include "IOInfo.h"

#include <QMap>
#include <QString>
#include <QStringList>

// What the GENERATE_IO command is to do with its arguments: either the page
// and the two files to write it to, or the log line saying why not. Pure: it
// reads only what it is given and touches no file.
struct IoPagePlan
{
    bool ok = false;
    QString refusal;      // log line when !ok
    QStringList paths;    // by id, then by name
    QString content;

    static IoPagePlan make(const QStringList &args, const QMap<int, IOInfo> &ios,
                           const QMap<int, DVRInfo> &dvrs, const QString &appDir,
                           const QString &ioPath);

    // A name used as one path segment must stay one segment inside the page
    // folder: not empty, not "." or "..", no separator, no NUL.
    static bool isSafeName(const QString &name);
};
