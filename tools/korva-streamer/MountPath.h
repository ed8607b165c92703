#pragma once

#include <QString>

// The RTSP path a client asks for to watch one source: the display name
// "DVR/Stream/channel" with every segment percent-encoded (unreserved
// characters kept), so "Hall/Front door/1" is served at /Hall/Front%20door/1.
namespace MountPath {

QString fromDisplayName(const QString &displayName);

} // namespace MountPath
