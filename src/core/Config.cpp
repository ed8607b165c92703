/*
 * Rebuilds the process-wide Config from the Settings store. Every list and ini value is read
 * first, then each map and index is cleared and refilled, so entries from an earlier load do not
 * survive. Streams are indexed by id and per DVR as ids, names and name-to-id maps. Doors are
 * grouped by their IO id. The two Central endpoints are composed from the server address and its
 * two ports.
 */
#include "Config.h"

#include "ApplicationDir.h"
#include "Settings.h"

#include <QDebug>

Config &Config::instance()
{
    static Config config;  // thread-safe one-time initialisation
    return config;
}

void Config::load()
{
    Settings &settings = Settings::instance();
    const QList<DVRInfo> dvrList = settings.dvrs();
    const QList<StreamInfo> streamList = settings.streams();
    const QList<IOInfo> ioList = settings.ios();
    const QList<DoorInfo> doorList = settings.doors();
    const QMap<QString, QString> ini = settings.iniValues();

    dvrs.clear();
    dvrIdByName.clear();
    for (const DVRInfo &dvr : dvrList) {
        dvrs.insert(dvr.id, dvr);
        // QMap::insert replaces an existing key, so on a duplicate id or name the record read last
        // wins.
        dvrIdByName.insert(dvr.name, dvr.id);
    }

    streams.clear();
    streamIdsByDvr.clear();
    streamNamesByDvr.clear();
    streamIdByName.clear();
    for (const StreamInfo &stream : streamList) {
        streams.insert(stream.id, stream);
        // The per-DVR lists keep store order. They are created even for a dvrId that has no DVR
        // record.
        streamIdsByDvr[stream.dvrId].append(stream.id);
        streamNamesByDvr[stream.dvrId].append(stream.name);
        streamIdByName[stream.dvrId].insert(stream.name, stream.id);
    }

    ios.clear();
    ioIds.clear();
    for (const IOInfo &io : ioList) {
        ios.insert(io.id, io);
        // ioIds keeps every id in list order, so a duplicate id appears twice here but only once
        // in ios.
        ioIds.append(io.id);
    }

    doorsByIo.clear();
    for (const DoorInfo &door : doorList)
        doorsByIo[door.ioId].append(door);

    // A value that is not a number gives 0.
    id = ini.value(QStringLiteral("id"));
    ioPath = ini.value(QStringLiteral("ioPath"));
    eventPort = ini.value(QStringLiteral("eventPort")).toInt();
    serverAddress = ini.value(QStringLiteral("serverAddress"));
    serverSendPort = ini.value(QStringLiteral("serverSendPort")).toInt();
    serverRecvPort = ini.value(QStringLiteral("serverRecvPort")).toInt();
    ipcPort = ini.value(QStringLiteral("ipcPort")).toInt();
    serverPublicKey = ini.value(QStringLiteral("serverPublicKey")).trimmed();
    bindAddress = ini.value(QStringLiteral("bindAddress")).trimmed();
    tlsCertificate = ini.value(QStringLiteral("tlsCertificate")).trimmed();
    tlsKey = ini.value(QStringLiteral("tlsKey")).trimmed();

    const QString endpoint = QStringLiteral("tcp://%1:%2");
    subEndpoint = endpoint.arg(serverAddress, QString::number(serverSendPort));
    pushEndpoint = endpoint.arg(serverAddress, QString::number(serverRecvPort));

    // This falls back to the application's own folder when no home was set.
    appDir = ApplicationDir::path();

    qDebug() << "void Config::load()";
    qDebug() << QStringLiteral("  Loaded %1 DVRs").arg(dvrList.size());
    qDebug() << QStringLiteral("  Loaded %1 Streams").arg(streamList.size());
    qDebug() << QStringLiteral("  Loaded %1 IOs").arg(ioList.size());
    qDebug() << QStringLiteral("  Loaded %1 Doors").arg(doorList.size());
    qDebug() << QStringLiteral("  Sub: %1").arg(subEndpoint);
    qDebug() << QStringLiteral("  Push: %1").arg(pushEndpoint);
}
