/*
 * Turns a hand-written JSON site file into a SystemData message, or rejects it with one
 * "file:line: field: problem" message naming the first fault. parse runs the JSON parser first and
 * builds a JsonLineIndex only once the text is valid. It then checks the top-level keys and reads
 * the lists dvrs, streams, ios and doors, in that order, through Reader, whose per-field readers
 * write straight into messages added to m_data. The checks that span records (DVR references,
 * ports, the events port) run last in references, because they need every list read. On any
 * failure m_data is cleared, so data() never holds a half-read site.
 */
#include "SiteFile.h"

#include "JsonLineIndex.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QStringList>

#include <cmath>
#include <functional>
#include <limits>

// Walks the parsed document; the first problem found is kept with the line
// of the value it concerns.
struct SiteFile::Reader
{
    // Both references point at locals of parse, so a Reader, and every Field it hands out, lives
    // only within that call.
    const QString &fileName;
    const JsonLineIndex &lines;
    QString error;

    bool fail(const QString &path, const QString &problem)
    {
        // A missing field has no line of its own: name the object's.
        QString at = path;
        int line = lines.line(at);
        // Walks up the path until it finds a recorded line: a "streams[0].dvr_id" absent from the
        // text has no line, so "streams[0]" is tried next and the error points at that record.
        while (line == 0 && !at.isEmpty()) {
            // Cuts at whichever of the last '.' and the last '[' comes later: "dvrs[0].id" has '.'
            // at 7 and '[' at 4, which leaves "dvrs[0]".
            at.truncate(std::max(at.lastIndexOf(QLatin1Char('.')), at.lastIndexOf(QLatin1Char('['))));
            line = lines.line(at);
        }
        // With an empty path (the root) the field part is left out of the message.
        error = path.isEmpty()
            ? QStringLiteral("%1:%2: %3").arg(fileName, QString::number(line), problem)
            : QStringLiteral("%1:%2: %3: %4").arg(fileName, QString::number(line), path, problem);
        return false;
    }

    // Renders the offending value for messages; numbers use up to 17 significant digits, so a
    // value rejected as not whole never prints as a whole number.
    static QString shown(const QJsonValue &value)
    {
        switch (value.type()) {
        case QJsonValue::String:
            return QStringLiteral("\"%1\"").arg(value.toString());
        case QJsonValue::Double:
            return QString::number(value.toDouble(), 'g', 17);
        case QJsonValue::Bool:
            return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        case QJsonValue::Null:
            return QStringLiteral("null");
        case QJsonValue::Array:
            return QStringLiteral("a list");
        case QJsonValue::Object:
            return QStringLiteral("an object");
        default:
            return QStringLiteral("nothing");
        }
    }

    bool integer(const QJsonValue &value, const QString &path, qint32 *out)
    {
        const double d = value.toDouble();
        // Only JSON numbers with no fraction that lie in the qint32 range pass: 2.5 fails on
        // floor, 3e9 on the upper bound, and the string "5" on the type test.
        if (!value.isDouble() || std::floor(d) != d || d < std::numeric_limits<qint32>::min()
            || d > std::numeric_limits<qint32>::max())
            return fail(path, QStringLiteral("expected a whole number (32 bits), got %1").arg(shown(value)));
        *out = qint32(d);
        return true;
    }

    bool text(const QJsonValue &value, const QString &path, std::string *out)
    {
        if (!value.isString())
            return fail(path, QStringLiteral("expected a string, got %1").arg(shown(value)));
        *out = value.toString().toStdString();
        return true;
    }

    bool flag(const QJsonValue &value, const QString &path, bool *out)
    {
        if (!value.isBool())
            return fail(path, QStringLiteral("expected true or false, got %1").arg(shown(value)));
        *out = value.toBool();
        return true;
    }

    bool channels(const QJsonValue &value, const QString &path, std::string *out)
    {
        if (!value.isArray())
            return fail(path, QStringLiteral("expected a list of channel numbers, got %1").arg(shown(value)));
        // Each element goes through integer with its own path, so a bad entry is reported as, say,
        // "streams[0].channels[1]"; the numbers are then stored in their wire form, with [1, 2]
        // becoming ["1","2"].
        QList<int> numbers;
        const QJsonArray array = value.toArray();
        for (int i = 0; i < array.size(); ++i) {
            qint32 n = 0;
            if (!integer(array.at(i), QStringLiteral("%1[%2]").arg(path, QString::number(i)), &n))
                return false;
            numbers.append(n);
        }
        *out = SiteFile::channelsText(numbers).toStdString();
        return true;
    }

    // One field of a record: its reader, by field name.
    using Field = std::function<bool(const QJsonValue &, const QString &)>;

    bool record(const QJsonValue &value, const QString &path, const QHash<QString, Field> &fields,
                QSet<qint32> *ids)
    {
        // Non-objects are rejected before anything is read, and id and name are required before
        // any field reader runs, so a missing one is reported ahead of any other problem in the
        // record.
        if (!value.isObject())
            return fail(path, QStringLiteral("expected an object, got %1").arg(shown(value)));
        const QJsonObject object = value.toObject();
        for (const char *required : {"id", "name"}) {
            if (!object.contains(QLatin1String(required)))
                return fail(QStringLiteral("%1.%2").arg(path, QLatin1String(required)),
                            QStringLiteral("missing"));
        }
        // Object keys come sorted: report the first problem in text order.
        QStringList keys = object.keys();
        // The comparator looks up each key's recorded line under this record's path, so keys run
        // in the order in which they were written.
        std::sort(keys.begin(), keys.end(), [&](const QString &a, const QString &b) {
            return lines.line(QStringLiteral("%1.%2").arg(path, a))
                < lines.line(QStringLiteral("%1.%2").arg(path, b));
        });
        for (const QString &key : keys) {
            const QString fieldPath = QStringLiteral("%1.%2").arg(path, key);
            const auto field = fields.constFind(key);
            // A key with no reader is an error, and the message lists the accepted names.
            if (field == fields.cend())
                return fail(fieldPath, QStringLiteral("unknown field (known: %1)").arg(knownFields(fields)));
            // Each reader validates its value and, only on success, writes it into this record's
            // message.
            if (!(*field)(object.value(key), fieldPath))
                return false;
        }
        // id is read again after its reader accepted it, so here it is a whole qint32; ids belongs
        // to one list, so two DVRs with id 1 fail, while a DVR and a stream that share id 1 do
        // not.
        const qint32 id = qint32(object.value(QStringLiteral("id")).toDouble());
        if (ids->contains(id))
            return fail(QStringLiteral("%1.id").arg(path), QStringLiteral("id %1 used twice").arg(id));
        ids->insert(id);
        return true;
    }

    static QString knownFields(const QHash<QString, Field> &fields)
    {
        // Sorted so that the list of names reads the same whatever order the hash yields.
        QStringList names = fields.keys();
        names.sort();
        return names.join(QStringLiteral(", "));
    }

    template <typename Message>
    bool list(const QJsonObject &root, const QString &name,
              const std::function<QHash<QString, Field>(Message *)> &fieldsOf,
              const std::function<Message *()> &add)
    {
        // A list left out of the file is not an error; it simply adds no records.
        if (!root.contains(name))
            return true;
        const QJsonValue value = root.value(name);
        if (!value.isArray())
            return fail(name, QStringLiteral("expected a list, got %1").arg(shown(value)));
        const QJsonArray array = value.toArray();
        // Duplicate ids are counted per list, which is why the set is made here for each call.
        QSet<qint32> ids;
        for (int i = 0; i < array.size(); ++i) {
            // The message is added before its record is checked; if the check fails, it is left
            // half-filled and parse clears it with the rest.
            Message *message = add();
            if (!record(array.at(i), QStringLiteral("%1[%2]").arg(name, QString::number(i)), fieldsOf(message), &ids))
                return false;
        }
        return true;
    }

    // A field has a recorded line only if it was written in the file; this tells a missing field
    // apart from one written as 0, which the message alone cannot do.
    bool present(const QString &path) const { return lines.line(path) != 0; }

    bool port(qint32 value, const QString &path)
    {
        // Ports are required: an absent port fails as "missing" rather than as port 0 lying out of
        // range.
        if (!present(path))
            return fail(path, QStringLiteral("missing"));
        if (value < 1 || value > 65535)
            return fail(path, QStringLiteral("port %1 outside 1-65535").arg(value));
        return true;
    }

    // The DVR a stream or an IO board names must be one of the file's.
    bool dvrOf(const QHash<qint32, QString> &dvrs, qint32 id, const std::string &name, const QString &path)
    {
        const QString idPath = QStringLiteral("%1.dvr_id").arg(path);
        // A stream or IO board must name its DVR by dvr_id; dvr_name is optional, but when it is
        // written it must match that DVR's name exactly.
        if (!present(idPath))
            return fail(idPath, QStringLiteral("missing"));
        const auto dvr = dvrs.constFind(id);
        // For example, dvr_id 3 when dvrs holds only ids 1 and 2 fails with "no DVR with id 3 in
        // dvrs".
        if (dvr == dvrs.cend())
            return fail(idPath, QStringLiteral("no DVR with id %1 in dvrs").arg(id));
        const QString dvrName = QString::fromStdString(name);
        if (present(QStringLiteral("%1.dvr_name").arg(path)) && dvrName != dvr.value())
            return fail(QStringLiteral("%1.dvr_name").arg(path),
                        QStringLiteral("\"%1\" is not the name of DVR %2 (\"%3\")").arg(dvrName).arg(id).arg(dvr.value()));
        return true;
    }

    // What the service would drop or could not serve: records naming a DVR
    // the file does not hold, ports no socket can have, a video port that
    // is the service's events port.
    bool references(const SystemData &data, quint16 eventPort)
    {
        // The map of DVR ids to names is built from the parsed message, so these checks see the
        // final values whatever order the lists had in the text.
        QHash<qint32, QString> dvrs;
        for (const DVR &dvr : data.dvrs())
            dvrs.insert(dvr.id(), QString::fromStdString(dvr.name()));
        for (int i = 0; i < data.streams_size(); ++i) {
            const Stream &stream = data.streams(i);
            const QString path = QStringLiteral("streams[%1]").arg(i);
            const QString outPath = QStringLiteral("%1.out_port").arg(path);
            if (!dvrOf(dvrs, stream.dvr_id(), stream.dvr_name(), path)
                || !port(stream.in_port(), QStringLiteral("%1.in_port").arg(path)) || !port(stream.out_port(), outPath))
                return false;
            // With the default events port 8087, a stream whose out_port is 8087 fails here even
            // though the port lies in range.
            if (stream.out_port() == eventPort)
                return fail(outPath, QStringLiteral("port %1 is the service's events port (eventPort)").arg(eventPort));
        }
        // IO boards are checked only for their DVR and their port.
        for (int i = 0; i < data.ios_size(); ++i) {
            const IO &io = data.ios(i);
            const QString path = QStringLiteral("ios[%1]").arg(i);
            if (!dvrOf(dvrs, io.dvr_id(), io.dvr_name(), path) || !port(io.port(), QStringLiteral("%1.port").arg(path)))
                return false;
        }
        return true;
    }

    Field integerField(const std::function<void(qint32)> &set)
    {
        // Adapts a typed check and a setter into a Field: the value is validated first, and the
        // setter runs only on success; the lambda keeps this, so it must not outlive the Reader.
        return [this, set](const QJsonValue &v, const QString &p) {
            qint32 n = 0;
            if (!integer(v, p, &n))
                return false;
            set(n);
            return true;
        };
    }

    Field textField(const std::function<void(const std::string &)> &set)
    {
        return [this, set](const QJsonValue &v, const QString &p) {
            std::string s;
            if (!text(v, p, &s))
                return false;
            set(s);
            return true;
        };
    }

    Field flagField(const std::function<void(bool)> &set)
    {
        // Like integerField, but only JSON true or false passes, so 0 and 1 are refused.
        return [this, set](const QJsonValue &v, const QString &p) {
            bool b = false;
            if (!flag(v, p, &b))
                return false;
            set(b);
            return true;
        };
    }
};

bool SiteFile::load(const QString &path)
{
    QFile file(path);
    // A read failure is reported with the path and Qt's error text; otherwise parse gets the whole
    // content.
    if (!file.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("%1: can't read the file: %2").arg(path, file.errorString());
        return false;
    }
    return parse(file.readAll(), path);
}

bool SiteFile::parse(const QByteArray &json, const QString &fileName)
{
    // Clearing first means that a failed parse, or one that follows an earlier success, never
    // keeps records from before.
    m_data.Clear();
    m_error.clear();

    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    // Syntax errors are reported before the line index is built, because JsonLineIndex expects
    // text the parser has accepted; the parser's byte offset becomes a line and a column.
    if (parseError.error != QJsonParseError::NoError) {
        m_error = QStringLiteral("%1:%2:%3: invalid JSON: %4")
                      .arg(fileName, QString::number(JsonLineIndex::lineAt(json, parseError.offset)),
                           QString::number(JsonLineIndex::columnAt(json, parseError.offset)),
                           parseError.errorString());
        return false;
    }
    const JsonLineIndex lines(json);
    Reader reader{fileName, lines, QString()};
    // A root that is an array or a bare value is reported against the root's line, with no field
    // name.
    if (!doc.isObject()) {
        reader.fail(QString(), QStringLiteral("expected an object with the lists dvrs, streams, ios and doors"));
        m_error = reader.error;
        return false;
    }
    const QJsonObject root = doc.object();
    // root.keys() comes sorted by name, so when there are several unknown top-level keys, the
    // alphabetically first one is reported, not the first one in the text.
    for (const QString &key : root.keys()) {
        if (key != QLatin1String("dvrs") && key != QLatin1String("streams") && key != QLatin1String("ios")
            && key != QLatin1String("doors")) {
            reader.fail(key, QStringLiteral("unknown field (known: doors, dvrs, ios, streams)"));
            m_error = reader.error;
            return false;
        }
    }

    using Field = Reader::Field;
    // The && chain stops at the first list that fails, leaving its error in reader.error; lists
    // are read in the fixed order dvrs, streams, ios, doors, then references runs.
    const bool ok =
        reader.list<DVR>(root, QStringLiteral("dvrs"),
            [&](DVR *m) {
                // Each call builds the field table for one new message: the setters capture m, the
                // record just added, so the same names write into a different message each time.
                return QHash<QString, Field>{
                    {QStringLiteral("id"), reader.integerField([m](qint32 v) { m->set_id(v); })},
                    {QStringLiteral("name"), reader.textField([m](const std::string &v) { m->set_name(v); })},
                    {QStringLiteral("ip"), reader.textField([m](const std::string &v) { m->set_ip(v); })},
                    {QStringLiteral("user"), reader.textField([m](const std::string &v) { m->set_user(v); })},
                    {QStringLiteral("password"), reader.textField([m](const std::string &v) { m->set_password(v); })},
                };
            },
            [&] { return m_data.add_dvrs(); })
        && reader.list<Stream>(root, QStringLiteral("streams"),
            [&](Stream *m) {
                return QHash<QString, Field>{
                    {QStringLiteral("id"), reader.integerField([m](qint32 v) { m->set_id(v); })},
                    {QStringLiteral("name"), reader.textField([m](const std::string &v) { m->set_name(v); })},
                    {QStringLiteral("dvr_id"), reader.integerField([m](qint32 v) { m->set_dvr_id(v); })},
                    {QStringLiteral("dvr_name"), reader.textField([m](const std::string &v) { m->set_dvr_name(v); })},
                    {QStringLiteral("in_port"), reader.integerField([m](qint32 v) { m->set_in_port(v); })},
                    {QStringLiteral("out_port"), reader.integerField([m](qint32 v) { m->set_out_port(v); })},
                    {QStringLiteral("channels"), [&reader, m](const QJsonValue &v, const QString &p) {
                         // channels has no adapter of its own: a JSON list of numbers has to
                         // become the string that set_channels takes.
                         std::string s;
                         if (!reader.channels(v, p, &s))
                             return false;
                         m->set_channels(s);
                         return true;
                     }},
                    {QStringLiteral("type"), reader.integerField([m](qint32 v) { m->set_type(v); })},
                };
            },
            [&] { return m_data.add_streams(); })
        && reader.list<IO>(root, QStringLiteral("ios"),
            [&](IO *m) {
                return QHash<QString, Field>{
                    {QStringLiteral("id"), reader.integerField([m](qint32 v) { m->set_id(v); })},
                    {QStringLiteral("name"), reader.textField([m](const std::string &v) { m->set_name(v); })},
                    {QStringLiteral("dvr_id"), reader.integerField([m](qint32 v) { m->set_dvr_id(v); })},
                    {QStringLiteral("dvr_name"), reader.textField([m](const std::string &v) { m->set_dvr_name(v); })},
                    {QStringLiteral("port"), reader.integerField([m](qint32 v) { m->set_port(v); })},
                    {QStringLiteral("state"), reader.integerField([m](qint32 v) { m->set_state(v); })},
                    {QStringLiteral("enabled"), reader.flagField([m](bool v) { m->set_enabled(v); })},
                    {QStringLiteral("events_enabled"), reader.flagField([m](bool v) { m->set_events_enabled(v); })},
                };
            },
            [&] { return m_data.add_ios(); })
        && reader.list<Door>(root, QStringLiteral("doors"),
            [&](Door *m) {
                return QHash<QString, Field>{
                    {QStringLiteral("id"), reader.integerField([m](qint32 v) { m->set_id(v); })},
                    {QStringLiteral("name"), reader.textField([m](const std::string &v) { m->set_name(v); })},
                    {QStringLiteral("io_id"), reader.integerField([m](qint32 v) { m->set_io_id(v); })},
                    {QStringLiteral("io_name"), reader.textField([m](const std::string &v) { m->set_io_name(v); })},
                    {QStringLiteral("in_pin"), reader.integerField([m](qint32 v) { m->set_in_pin(v); })},
                    {QStringLiteral("out_pin"), reader.integerField([m](qint32 v) { m->set_out_pin(v); })},
                    {QStringLiteral("delay"), reader.integerField([m](qint32 v) { m->set_delay(v); })},
                    {QStringLiteral("nonc"), reader.integerField([m](qint32 v) { m->set_nonc(v); })},
                };
            },
            [&] { return m_data.add_doors(); })
        && reader.references(m_data, m_eventPort);
    // On failure the message is cleared, so data() is empty, and m_error takes the reader's
    // message.
    if (!ok) {
        m_data.Clear();
        m_error = reader.error;
    }
    return ok;
}

QString SiteFile::channelsText(const QList<int> &channels)
{
    // Each number is stored as a string in a compact JSON array: [1, 2] gives ["1","2"], and an
    // empty list gives "[]".
    QJsonArray array;
    for (int channel : channels)
        array.append(QString::number(channel));
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}
