#pragma once

#include "SimConfig.h"

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

// The simulator's command line: options, their strict validation, and the
// --help text that also documents the paths it serves.
class SimCommandLine
{
public:
    enum class Result { Ok, Help, Error };

    SimCommandLine();

    // args includes the program name first, as QCoreApplication::arguments().
    Result parse(const QStringList &args, SimConfig *config, QString *error);
    QString helpText() const { return m_parser.helpText(); }

private:
    QCommandLineParser m_parser;
};
