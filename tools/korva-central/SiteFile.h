#pragma once

#include "svc.pb.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

class JsonLineIndex;

// A site configuration written by hand as JSON, turned into the SystemData
// message Central pushes. The JSON uses the message's field names:
//
//   { "dvrs":    [ { "id": 1, "name": "Hall", "ip": "127.0.0.1", "user": "admin", "password": "..." } ],
//     "streams": [ { "id": 1, "name": "cams", "dvr_id": 1, "in_port": 80, "out_port": 8090,
//                    "channels": [1, 2], "type": 0 } ],
//     "ios":     [ { "id": 1, "name": "Gate", "dvr_id": 1, "port": 80, "state": 0,
//                    "enabled": true, "events_enabled": true } ],
//     "doors":   [ { "id": 1, "name": "Front", "io_id": 1, "in_pin": 1, "out_pin": 1,
//                    "delay": 5, "nonc": 0 } ] }
//
// Channels are a list of numbers here; on the wire they become the JSON
// text of an array of strings. Every record needs "id" and "name", streams
// and IO boards also their "dvr_id" and ports; the other fields default to
// 0, "" or false. Unknown fields, wrong types, numbers out of range, ids used
// twice in one list, a "dvr_id" (or "dvr_name") that names no DVR of the
// file, a port outside 1-65535 and a stream's "out_port" equal to the
// service's events port are errors.
class SiteFile
{
public:
    // The service's events port (its eventPort setting), which no stream
    // may take as its output port.
    void setEventPort(quint16 port) { m_eventPort = port; }

    bool load(const QString &path);
    // fileName only names the source in error messages.
    bool parse(const QByteArray &json, const QString &fileName);

    const SystemData &data() const { return m_data; }
    // "file:line: field: problem" after a failure.
    QString error() const { return m_error; }

    // The wire form of a channel list: ["1","2"].
    static QString channelsText(const QList<int> &channels);

private:
    struct Reader;

    SystemData m_data;
    QString m_error;
    quint16 m_eventPort = 8087;
};
