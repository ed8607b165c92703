#pragma once

#include "DVRInfo.h"
#include "StreamInfo.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

// One streamer process: what the watchdog is asked to run and which sources
// the streamer is handed once it announces itself.
struct ProcessInfo
{
    int port = 0;                          // the stream's output port; its decimal text is the key
    QString program;                       // full native path of the streamer executable
    QStringList args;                      // [--bind-address=<ip>], the IPC endpoint, then the key
    QList<QPair<QString, QString>> urls;   // (RTSP URL, display name), in the order added
};

// Turns the site configuration into streamer processes and their RTSP source
// URLs. Pure functions of their arguments, so they can be checked on tables.
namespace RTSPProcessList {

// Name of the streamer executable, expected in the application folder.
QString streamerName();
// The program path handed to the watchdog: appDir joined with the streamer's name, native separators.
QString streamerProgram(const QString &appDir);

// True for the stream types served by a streamer process (1, 2, 4, 5, 6, 7).
bool hasStreamer(int type);

// The "streamprofile=<name>&" fragment of type 1 URLs; empty for an unknown profile.
QString profileFragment(int profile);

// The RTSP source URL of one channel of a stream, by the stream's type.
// User and password are inserted as they are; every placeholder is filled in
// one pass, so a value holding "%5" stays literal. Empty for a type that has
// no streamer.
QString rtspUrl(const StreamInfo &stream, const DVRInfo &dvr, int channel);

// "<DVR name>/<stream name>/<channel>".
QString displayName(const StreamInfo &stream, const DVRInfo &dvr, int channel);

// One process per distinct output port of the eligible streams, keyed by the
// port's decimal text; streams sharing a port accumulate their URLs in one
// entry, in the iteration order of streams. A stream whose DVR is missing
// gets empty DVR fields. A bind address (an IP address; empty for every
// address) goes first, as an option: the key stays the last argument,
// which is what the watchdog keeps the process under.
QHash<QString, ProcessInfo> build(const QMap<int, StreamInfo> &streams, const QMap<int, DVRInfo> &dvrs,
                                  const QString &appDir, const QString &endpoint,
                                  const QString &bindAddress = QString());

// "--bind-address=<ip>", the streamer's option for its listen address.
QString bindAddressArgument(const QString &address);

} // namespace RTSPProcessList
