#pragma once

#include <QString>

// Where the local IPC channel lives: a Unix-domain socket named after the
// channel's port number in a private folder of the application folder,
// ipc://<appDir>/ipc/<port>. The service binds it; the watchdog computes the
// same endpoint from its own folder and port; streamers are handed it.
class IpcEndpoint
{
public:
    // Longest socket path the system takes (sockaddr_un's sun_path less its
    // terminating NUL), in bytes.
    static int maxPathBytes();

    // <appDir>/ipc: the folder that holds the socket.
    static QString folder(const QString &appDir);
    // ipc://<appDir>/ipc/<port>
    static QString forFolder(const QString &appDir, int port);
    // The socket path of an ipc:// endpoint; empty for any other kind.
    static QString socketPath(const QString &endpoint);
    // Why the endpoint cannot be bound or connected to, or empty when it
    // can as far as its text goes: a socket path longer than the system
    // allows would otherwise fail deep inside the library.
    static QString problem(const QString &endpoint);
};
