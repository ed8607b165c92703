#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// A "launch$program$args..." message from the service: which program to run,
// with which arguments, and under which key (the last argument) it is kept.
struct LaunchRequest
{
    QString program;
    QStringList args;
    QString key;

    // Parses the fields after "launch" (the payload split on "$"). A request
    // without a program is not valid. Without arguments the program is the key.
    static std::optional<LaunchRequest> fromFields(const QStringList &fields);

    // Where a requested program may lie: directly in ownDir (the watchdog's
    // own folder), named either by its bare file name or by a path whose
    // folder is exactly ownDir. No "..", no hidden file, no subfolder, no
    // control character. Lexical only: returns the full path to run, or an
    // empty string when the request points anywhere else. Anything local can
    // reach the IPC port, so this is what keeps a "launch" from running an
    // arbitrary command.
    static QString programInFolder(const QString &program, const QString &ownDir);

    // programInFolder(), and the file there is a regular executable file
    // (a symlink in ownDir to one counts). Empty when refused or missing.
    static QString resolveProgram(const QString &program, const QString &ownDir);
};
