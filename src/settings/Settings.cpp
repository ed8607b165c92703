/*
 * Keeps the site configuration in a SQLite database and the service settings in an INI file, both
 * in one folder. Construction opens the database on Qt's default connection and checks it with
 * quick_check; a damaged file is moved aside with its journals and an empty one is begun. It then
 * creates the four tables and fills in missing INI keys. The insert and select methods run unnamed
 * QSqlQuery objects on that default connection and map rows to the plain info structs. Stream type
 * and channels are stored packed into an integer and a comma-separated string, and unpacked on
 * read.
 */
#include "Settings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QHostInfo>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

namespace {

// createTables runs these in order. Each parent table comes before the tables whose foreign keys
// point at it, and IF NOT EXISTS lets them run at every start without touching existing rows.
const char *const createStatements[] = {
    "CREATE TABLE IF NOT EXISTS `dvrs`    (`id` INTEGER PRIMARY KEY, `name` VARCHAR, `ip` VARCHAR, `user` VARCHAR, `pass` VARCHAR)",
    "CREATE TABLE IF NOT EXISTS `streams` (`id` INTEGER PRIMARY KEY, `name` VARCHAR, `dvrId` INTEGER, `inPort` INTEGER, `outPort` INTEGER, `channels` VARCHAR, `type` INTEGER, FOREIGN KEY(dvrId) REFERENCES dvrs(id))",
    "CREATE TABLE IF NOT EXISTS `ios`     (`id` INTEGER PRIMARY KEY, `name` VARCHAR, `dvrId` INTEGER,  `state` INTEGER, `port` INTEGER, `enabled` INTEGER, `eventsEnabled` INTEGER, FOREIGN KEY(dvrId) REFERENCES dvrs(id))",
    "CREATE TABLE IF NOT EXISTS `ioDoors` (`id` INTEGER PRIMARY KEY, `name` VARCHAR, `ioId` INTEGER, `inPin` INTEGER, `outPin` INTEGER, `delay` INTEGER, `ncno` INTEGER, FOREIGN KEY(ioId) REFERENCES ios(id))",
};

// The INI keys in file order, with the defaults written when missing.
// serverPublicKey empty: the Central link is not encrypted; bindAddress,
// tlsCertificate and tlsKey empty: every address, plain HTTP.
QList<QPair<QString, QVariant>> iniDefaults()
{
    // iniValues reads the same keys, and a key added here is written into an existing INI file at
    // the next start. ipcPort is the only default stored as a number.
    return {
        {QStringLiteral("serverAddress"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("serverSendPort"), QStringLiteral("5001")},
        {QStringLiteral("serverRecvPort"), QStringLiteral("5002")},
        {QStringLiteral("id"), Settings::defaultId()},
        {QStringLiteral("eventPort"), QStringLiteral("8087")},
        {QStringLiteral("ioPath"), QStringLiteral("html")},
        {QStringLiteral("ipcPort"), 11223},
        {QStringLiteral("serverPublicKey"), QString()},
        {QStringLiteral("bindAddress"), QString()},
        {QStringLiteral("tlsCertificate"), QString()},
        {QStringLiteral("tlsKey"), QString()},
    };
}

} // namespace

namespace {
QString &storedFolder()
{
    // Stays empty until setFolder is called, so folder() falls back to the executable's directory.
    static QString folder;
    return folder;
}
} // namespace

void Settings::setFolder(const QString &folder)
{
    storedFolder() = folder;
}

QString Settings::folder()
{
    const QString &folder = storedFolder();
    return folder.isEmpty() ? QCoreApplication::applicationDirPath() : folder;
}

Settings &Settings::instance()
{
    // Built once, on the first call, with whatever folder() returns then. A later setFolder
    // changes folder() but not this instance.
    static Settings settings(folder());
    return settings;
}

Settings::Settings(const QString &dir)
    : m_dir(dir),
      m_dbPath(QDir(dir).filePath(QStringLiteral("settings.db"))),
      m_iniPath(QDir(dir).filePath(QStringLiteral("settings.ini")))
{
    // No connection name is given, so this becomes the default connection used by every unnamed
    // QSqlQuery and by QSqlDatabase::database() below.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
    db.setDatabaseName(m_dbPath);
    // moveAside runs only when openHealthy fails. If the damaged file can't be renamed, db stays
    // closed instead of being reopened on the bad file.
    if (!openHealthy(db) && moveAside()) {
        // Central's next push refills the fresh store.
        db.open();
    }
    // A failed open shows up as failing statements below; the service runs on.
    createTables();
}

bool Settings::openHealthy(QSqlDatabase &db)
{
    const bool existed = QFileInfo::exists(m_dbPath);
    // SQLite's open can succeed on a corrupt file, so the quick check below is what decides
    // health. A failed open of an existing file returns false, so that file gets moved aside.
    if (!db.open())
        return !existed;  // nothing to repair, only a folder we can't write
    QSqlQuery check(db);
    // Healthy only when the first row reads exactly ok. A failed exec, no row or any other text
    // counts as damaged.
    if (check.exec(QStringLiteral("PRAGMA quick_check")) && check.next()
        && check.value(0).toString() == QLatin1String("ok"))
        return true;
    // The query is finished and cleared before close, so no active statement still holds the
    // connection.
    check.finish();
    check.clear();
    db.close();
    return false;
}

bool Settings::moveAside()
{
    // Kept, never deleted: it may hold the only copy of a site's setup.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = QStringLiteral("%1.damaged-%2").arg(m_dbPath, stamp);
    // Names already taken within the same second get a counter: first the plain stamp, then the
    // same name with -2, then -3, until one is free.
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = QStringLiteral("%1.damaged-%2-%3").arg(m_dbPath, stamp).arg(n);
    qDebug() << "Settings::Settings(const QString&)";
    if (!QFile::rename(m_dbPath, target)) {
        qDebug() << QStringLiteral("  Damaged database %1 can't be moved aside").arg(m_dbPath);
        return false;
    }
    // A journal belongs to the damaged file, not to the fresh one.
    for (const char *suffix : {"-journal", "-wal", "-shm"}) {
        // Each side file that exists follows the database to the target name plus its own suffix.
        // A failed rename of a side file is ignored.
        const QString side = m_dbPath + QLatin1String(suffix);
        if (QFileInfo::exists(side))
            QFile::rename(side, target + QLatin1String(suffix));
    }
    qDebug() << QStringLiteral("  Damaged database moved aside to %1, starting empty").arg(target);
    return true;
}

Settings::~Settings()
{
    {
        // The handle lives in its own scope, so it is destroyed before removeDatabase, which
        // otherwise finds the connection still in use.
        QSqlDatabase db = QSqlDatabase::database(QSqlDatabase::defaultConnection, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(QSqlDatabase::defaultConnection);
}

QString Settings::defaultId()
{
    // For example, host cam01 with home folder /home/op gives cam01_op.
    const QString home = QDir(QDir::homePath()).dirName();
    return QStringLiteral("%1_%2").arg(QHostInfo::localHostName(), home);
}

bool Settings::createTables()
{
    // Returns false at the first failing statement, so the INI defaults are written only when
    // every table exists.
    for (const char *statement : createStatements) {
        QSqlQuery query;
        if (!query.prepare(QString::fromLatin1(statement)) || !query.exec()) {
            qDebug() << "bool Settings::createTables()";
            qDebug() << "  Failed at:";
            qDebug() << QStringLiteral("  %1").arg(QString::fromLatin1(statement));
            return false;
        }
    }

    QSettings ini(m_iniPath, QSettings::IniFormat);
    for (const auto &entry : iniDefaults()) {
        // NOT_FOUND marks a missing key. Only absent keys get their default, so values already set
        // by hand are kept.
        if (ini.value(entry.first, QStringLiteral("NOT_FOUND")).toString() == QLatin1String("NOT_FOUND"))
            ini.setValue(entry.first, entry.second);
    }
    ini.sync();
    return true;
}

QMap<QString, QString> Settings::iniValues() const
{
    QMap<QString, QString> values;
    const QSettings ini(m_iniPath, QSettings::IniFormat);
    // A missing key reads as its default, and every value comes back as text: ipcPort 11223
    // becomes "11223".
    for (const auto &entry : iniDefaults())
        values.insert(entry.first, ini.value(entry.first, entry.second).toString());
    return values;
}

namespace {

bool runInsert(QSqlQuery &query, const char *signature)
{
    if (query.exec())
        return true;
    qDebug() << signature;
    qDebug() << "  Failed: ";
    qDebug() << QStringLiteral("  %1").arg(query.lastError().text());
    return false;
}

} // namespace

bool Settings::insertDVR(const DVRInfo &dvr)
{
    QSqlQuery query;
    // Values are bound by position in column order. The id is given explicitly, so inserting an id
    // already present fails on the primary key and runInsert logs it.
    query.prepare(QStringLiteral("INSERT INTO `dvrs`(`id`, `name`, `ip`, `user`, `pass`) VALUES (:id, :name, :ip, :user, :pass)"));
    query.addBindValue(dvr.id);
    query.addBindValue(dvr.name);
    query.addBindValue(dvr.ip);
    query.addBindValue(dvr.user);
    query.addBindValue(dvr.pass);
    return runInsert(query, "bool Settings::insertDVR(const DVRInfo&)");
}

bool Settings::insertStream(const StreamInfo &stream)
{
    QSqlQuery query;
    query.prepare(QStringLiteral("INSERT INTO `streams`(`id`, `name`, `dvrId`, `inPort`, `outPort`, `channels`, `type`) VALUES (:id, :name, :dvrId, :inPort, :outPort, :channels, :type)"));
    query.addBindValue(stream.id);
    query.addBindValue(stream.name);
    query.addBindValue(stream.dvrId);
    query.addBindValue(stream.inPort);
    query.addBindValue(stream.outPort);
    // Stored as text: channels 1, 2 and 5 become "1,2,5".
    query.addBindValue(joinChannels(stream.channels));
    query.addBindValue(stream.type);
    return runInsert(query, "bool Settings::insertStream(const StreamInfo&)");
}

bool Settings::insertIO(const IOInfo &io)
{
    QSqlQuery query;
    query.prepare(QStringLiteral("INSERT INTO `ios`(`id`, `name`, `dvrId`, `state`, `port`, `enabled`, `eventsEnabled`) VALUES (:id, :name, :dvrId, :state, :port, :enabled, :eventsEnabled)"));
    query.addBindValue(io.id);
    query.addBindValue(io.name);
    query.addBindValue(io.dvrId);
    query.addBindValue(io.state);
    query.addBindValue(io.port);
    // The bools go in as they are; ios() reads them back through integer() and != 0.
    query.addBindValue(io.enabled);
    query.addBindValue(io.eventsEnabled);
    return runInsert(query, "bool Settings::insertIO(const IOInfo&)");
}

bool Settings::insertDoor(const DoorInfo &door)
{
    QSqlQuery query;
    query.prepare(QStringLiteral("INSERT INTO `ioDoors`(`id`, `name`, `ioId`, `inPin`, `outPin`, `delay`, `ncno`) VALUES (:id, :name, :ioId, :inPin, :outPin, :delay, :ncno)"));
    query.addBindValue(door.id);
    query.addBindValue(door.name);
    query.addBindValue(door.ioId);
    query.addBindValue(door.inPin);
    query.addBindValue(door.outPin);
    query.addBindValue(door.delay);
    query.addBindValue(door.ncno);
    return runInsert(query, "bool Settings::insertDoor(const DoorInfo&)");
}

namespace {

// One row of a SELECT, with each column's position looked up by name once.
class Row
{
public:
    // The record is taken after exec, so the column names are known. Row holds a reference, so the
    // query must outlive it, as it does in selectAll.
    explicit Row(const QSqlQuery &query) : m_query(query), m_record(query.record()) {}
    QVariant operator[](const char *column) const
    {
        // The cache is keyed by the address of the column name, not its text. A miss looks the
        // name up in the record once.
        auto it = m_positions.constFind(column);
        if (it == m_positions.cend())
            it = m_positions.insert(column, m_record.indexOf(QLatin1String(column)));
        // An unknown column gives index -1, so value() returns an invalid QVariant, which reads as
        // 0 or an empty string.
        return m_query.value(*it);
    }
    int integer(const char *column) const { return (*this)[column].toInt(); }  // a non-number gives 0
    QString text(const char *column) const { return (*this)[column].toString(); }

private:
    const QSqlQuery &m_query;
    QSqlRecord m_record;
    mutable QHash<const char *, int> m_positions;
};

// Runs a SELECT and turns each row into a record; on failure logs under the
// caller's signature and returns an empty list.
template <typename T, typename ReadRow>
QList<T> selectAll(const char *statement, const char *signature, ReadRow readRow)
{
    QList<T> result;
    QSqlQuery query;
    // Forward only: rows are read once, in order, so the driver need not keep earlier ones.
    query.setForwardOnly(true);
    if (!query.prepare(QString::fromLatin1(statement)) || !query.exec()) {
        qDebug() << signature;
        qDebug() << QStringLiteral("  Failed: %1").arg(query.lastError().text());
        return result;
    }
    // One Row serves every row, because it reads through the query, which next() moves along.
    const Row row(query);
    while (query.next())
        result.append(readRow(row));
    return result;
}

} // namespace

QList<DVRInfo> Settings::dvrs()
{
    return selectAll<DVRInfo>("SELECT * FROM `dvrs`", "QList<DVRInfo> Settings::dvrs()", [](const Row &row) {
        return DVRInfo{row.integer("id"), row.text("name"), row.text("ip"), row.text("user"), row.text("pass")};
    });
}

QList<StreamInfo> Settings::streams()
{
    return selectAll<StreamInfo>("SELECT * FROM `streams`", "QList<StreamInfo> Settings::streams()", [](const Row &row) {
        StreamInfo stream;
        stream.id = row.integer("id");
        stream.name = row.text("name");
        stream.dvrId = row.integer("dvrId");
        stream.inPort = row.integer("inPort");
        stream.outPort = row.integer("outPort");
        stream.channels = splitChannels(row.text("channels"));
        decodeTypeCode(row.integer("type"), &stream.type, &stream.profile);
        return stream;
    });
}

QList<IOInfo> Settings::ios()
{
    return selectAll<IOInfo>("SELECT * FROM `ios`", "QList<IOInfo> Settings::ios()", [](const Row &row) {
        return IOInfo{row.integer("id"), row.text("name"), row.integer("dvrId"), row.integer("state"),
                      row.integer("port"), row.integer("enabled") != 0, row.integer("eventsEnabled") != 0};
    });
}

QList<DoorInfo> Settings::doors()
{
    return selectAll<DoorInfo>("SELECT * FROM `ioDoors`", "QList<DoorInfo> Settings::doors()", [](const Row &row) {
        return DoorInfo{row.integer("id"), row.text("name"), row.integer("ioId"), row.integer("inPin"),
                        row.integer("outPin"), row.integer("delay"), row.integer("ncno")};
    });
}

void Settings::cleanData()
{
    // Children before parents.
    static const char *const statements[] = {
        "DELETE FROM `ioDoors`", "DELETE FROM `streams`", "DELETE FROM `ios`", "DELETE FROM `dvrs`"};
    // A failing DELETE is logged and the remaining ones still run; the caller is told nothing.
    for (const char *statement : statements) {
        QSqlQuery query;
        if (!query.prepare(QString::fromLatin1(statement)) || !query.exec()) {
            qDebug() << "void Settings::cleanData()";
            qDebug() << "  Failed at:";
            qDebug() << QStringLiteral("  %1").arg(QString::fromLatin1(statement));
        }
    }
}

// All three act on the default connection the constructor opened and return the driver's answer.
bool Settings::beginTransaction()
{
    return QSqlDatabase::database().transaction();
}

bool Settings::commitTransaction()
{
    return QSqlDatabase::database().commit();
}

bool Settings::rollbackTransaction()
{
    return QSqlDatabase::database().rollback();
}

void Settings::decodeTypeCode(int code, int *type, int *profile)
{
    // From 20 up, the tens band gives the type and the remainder gives the profile. For example,
    // 42 gives type 3 and profile 2, and 25 gives type 1 and profile 5. A code below 20, such as
    // 7, is the type itself with profile 0.
    if (code >= 40) {
        *type = 3;
        *profile = code - 40;
    } else if (code >= 30) {
        *type = 2;
        *profile = code - 30;
    } else if (code >= 20) {
        *type = 1;
        *profile = code - 20;
    } else {
        *type = code;
        *profile = 0;
    }
}

QString Settings::joinChannels(const QList<int> &channels)
{
    QStringList parts;
    parts.reserve(channels.size());
    for (int channel : channels)
        parts.append(QString::number(channel));
    return parts.join(QLatin1Char(','));
}

QList<int> Settings::splitChannels(const QString &text)
{
    QList<int> channels;
    // part.toInt() yields 0 for anything that isn't a number, so "3,x" gives 3 and 0.
    const QStringList parts = text.split(QLatin1Char(','));  // empty parts kept: "" gives channel 0
    channels.reserve(parts.size());
    for (const QString &part : parts)
        channels.append(part.toInt());
    return channels;
}
