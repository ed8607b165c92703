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

    // Finds the executable: a name with a slash is used as it is; a bare name
    // is looked up in ownDir first, then in the folders of pathEnv. Empty when
    // nothing executable is found.
    static QString resolveProgram(const QString &program, const QString &ownDir, const QString &pathEnv);
};
