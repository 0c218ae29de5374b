#ifndef CLI_H
#define CLI_H

// The pieces the command line and the jobs share: exit statuses, the
// tables of options and commands (commands.cpp). One run is a CRun (run.h).

#include "librarylog.h"
#include "output.h"
#include "vesksqlapi.h"

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <vector>

// Listed in the program's help; scripts rely on them.
enum ExitStatus {
    EXIT_OK = 0,
    EXIT_FAILED = 1,
    EXIT_USAGE = 2,
    EXIT_NO_LIBRARY = 3,
    // A write was carried out, but its reply did not fit in the buffer.
    EXIT_WRITTEN_NOT_SHOWN = 4,
    // The service or server was not reached, or stopped answering.
    EXIT_UNREACHED = 5,
};

struct stOptionSpec
{
    const char* szName;
    const char* szShort; // one letter, or null
    const char* szValue; // null for a switch
    const char* szHelp;
};

struct stArgSpec
{
    const char* szName;
    const char* szHelp;
    bool bOptional;
};

class CRun;

struct stCommand
{
    const char* szName;
    const char* szSummary;
    const char* szDetails;
    std::vector<stArgSpec> args;
    std::vector<const char*> options; // names from the command options table
    int (*fnRun)(CRun& run);
};

const std::vector<stOptionSpec>& GlobalOptions();
const std::vector<stOptionSpec>& CommandOptions();
const std::vector<stCommand>& Commands();
const stCommand* FindCommand(const QString& strName);

#endif
