#pragma once

// The process-wide configuration filled by hand, for tests of components
// that read it. Header-only, so that only the tests including it need
// korva_core.

#include "Config.h"

namespace ConfigFixture {

inline StreamInfo stream(int id, const QString &name, int dvrId, int type, const QList<int> &channels, int inPort,
                         int outPort, int profile = 0)
{
    StreamInfo s;
    s.id = id;
    s.name = name;
    s.dvrId = dvrId;
    s.inPort = inPort;
    s.outPort = outPort;
    s.channels = channels;
    s.type = type;
    s.profile = profile;
    return s;
}

// Replaces the DVRs and streams, with their lookups, the way Config::load
// builds them from the store.
inline void setConfig(const QList<DVRInfo> &dvrs, const QList<StreamInfo> &streams)
{
    Config &config = Config::instance();
    config.dvrs.clear();
    config.dvrIdByName.clear();
    config.streams.clear();
    config.streamIdsByDvr.clear();
    config.streamNamesByDvr.clear();
    config.streamIdByName.clear();
    for (const DVRInfo &dvr : dvrs) {
        config.dvrs.insert(dvr.id, dvr);
        config.dvrIdByName.insert(dvr.name, dvr.id);
    }
    for (const StreamInfo &s : streams) {
        config.streams.insert(s.id, s);
        config.streamIdsByDvr[s.dvrId].append(s.id);
        config.streamNamesByDvr[s.dvrId].append(s.name);
        config.streamIdByName[s.dvrId].insert(s.name, s.id);
    }
}

} // namespace ConfigFixture
