/*
 * Derives the IPC endpoint from the application folder and port, and checks that its socket path
 * fits the system's limit before any bind or connect.
 */
#include "IpcEndpoint.h"

#include <QDir>
#include <QFile>

#include <sys/un.h>

int IpcEndpoint::maxPathBytes()
{
    // One byte of sun_path is kept for the terminating NUL.
    return int(sizeof(sockaddr_un::sun_path)) - 1;
}

QString IpcEndpoint::folder(const QString &appDir)
{
    // cleanPath folds the double slash of an appDir ending in "/": "/opt/app/" gives
    // "/opt/app/ipc".
    return QDir::cleanPath(appDir + QStringLiteral("/ipc"));
}

QString IpcEndpoint::forFolder(const QString &appDir, int port)
{
    return QStringLiteral("ipc://%1/%2").arg(folder(appDir), QString::number(port));
}

QString IpcEndpoint::socketPath(const QString &endpoint)
{
    static const QLatin1String scheme("ipc://");
    return endpoint.startsWith(scheme) ? endpoint.mid(scheme.size()) : QString();
}

QString IpcEndpoint::problem(const QString &endpoint)
{
    const QString path = socketPath(endpoint);
    if (path.isEmpty())
        return QString();
    // Counted in filesystem-encoded bytes, not characters, since a non-ASCII name takes more bytes
    // than QChars.
    const int bytes = QFile::encodeName(path).size();
    if (bytes > maxPathBytes())
        return QStringLiteral("IPC socket path too long: %1 bytes where the system allows %2: %3")
            .arg(bytes)
            .arg(maxPathBytes())
            .arg(path);
    return QString();
}
