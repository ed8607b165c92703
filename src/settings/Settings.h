#pragma once

#include "DVRInfo.h"
#include "DoorInfo.h"
#include "IOInfo.h"
#include "StreamInfo.h"

#include <QList>
#include <QMap>
#include <QString>

class QSqlDatabase;

// The persistent store: the site configuration in settings.db (SQLite, the
// default connection) and the service's own settings in settings.ini, both in
// the application folder. Main thread only.
class Settings
{
public:
    // The folder that holds settings.db and settings.ini; the application
    // folder tells it before the first instance() (falls back to the
    // executable's folder).
    static void setFolder(const QString &folder);
    static QString folder();
    static Settings &instance();

    // Opens (creating when missing) settings.db and settings.ini in dir. A
    // database that can't be opened or fails SQLite's quick check is moved
    // aside (kept, with a time stamp in its name) and an empty one begun.
    explicit Settings(const QString &dir);
    ~Settings();

    bool createTables();
    QMap<QString, QString> iniValues() const;

    bool insertDVR(const DVRInfo &dvr);
    bool insertStream(const StreamInfo &stream);
    bool insertIO(const IOInfo &io);
    bool insertDoor(const DoorInfo &door);

    QList<DVRInfo> dvrs();
    QList<StreamInfo> streams();
    QList<IOInfo> ios();
    QList<DoorInfo> doors();

    void cleanData();

    // Lets a caller replace a whole configuration atomically.
    bool beginTransaction();
    bool commitTransaction();
    bool rollbackTransaction();

    QString dbPath() const { return m_dbPath; }
    QString iniPath() const { return m_iniPath; }

    // The stored type code c carries the stream type and a profile.
    static void decodeTypeCode(int code, int *type, int *profile);
    static QString joinChannels(const QList<int> &channels);
    static QList<int> splitChannels(const QString &text);
    static QString defaultId();

    Settings(const Settings &) = delete;
    Settings &operator=(const Settings &) = delete;

private:
    bool openHealthy(QSqlDatabase &db);
    bool moveAside();

    QString m_dir;
    QString m_dbPath;
    QString m_iniPath;
};
