#pragma once

#include <QString>

// One DVR: a recorder or camera host reached over HTTP.
struct DVRInfo
{
    int id = 0;
    QString name;
    QString ip;
    QString user;
    QString pass;
};
