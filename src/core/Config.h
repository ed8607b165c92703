#pragma once

#include "DVRInfo.h"
#include "DoorInfo.h"
#include "IOInfo.h"
#include "StreamInfo.h"

#include <QList>
#include <QMap>
#include <QString>

// The single in-memory view of the configuration, rebuilt from the store by
// load(). Read on the main thread only; components never write to it.
class Config
{
public:
    static Config &instance();

    void load();

    QString id;
    QString serverAddress;
    int serverSendPort = 0;
    int serverRecvPort = 0;
    QString subEndpoint;
    QString pushEndpoint;
    // Central's CURVE public key (Z85) as written; empty: no encryption.
    QString serverPublicKey;
    QMap<int, DVRInfo> dvrs;
    QMap<QString, int> dvrIdByName;
    QMap<int, StreamInfo> streams;
    QMap<int, QList<int>> streamIdsByDvr;
    QMap<int, QStringList> streamNamesByDvr;
    QMap<int, QMap<QString, int>> streamIdByName;
    QMap<int, IOInfo> ios;
    QMap<int, QList<DoorInfo>> doorsByIo;
    QList<int> ioIds;
    int eventPort = 0;
    QString ioPath;
    int ipcPort = 0;
    // The address the HTTP servers and the streamers listen on; empty for
    // every address.
    QString bindAddress;
    // PEM files (as written in settings.ini: absolute or relative to
    // appDir); both empty for plain HTTP.
    QString tlsCertificate;
    QString tlsKey;
    QString appDir;

private:
    Config() = default;
};
