#pragma once

#include <QString>

// The service's home: the folder of the executable as named by argv[0], not
// resolved through symlinks, so a symlink to the binary in any folder makes
// that folder the home. Everything that needs the folder asks here.
class ApplicationDir
{
public:
    // Derives the folder from argv[0] (relative paths resolve against the
    // current directory) and remembers it for the life of the process.
    static void setFromArgv0(const char *argv0);
    static void set(const QString &path);
    // The remembered folder; falls back to the application's own folder when
    // nothing was set (tools and tests that never call set).
    static QString path();
};
