#pragma once
// The settings of a run that outlive each connection: the interpreter owns them, the command
// runner of the current connection borrows them.

#include <string>
#include <vector>

#include "core/Outcome.h"
#include "util/Records.h"

class RunEvents;

struct RunContext {
    std::string scriptPath;         // base for the file names a command names
    bool verbose = false;           // packet trace (VERBOSE, -d)
    bool stopAtFirstError = false;  // strict mode: the first error line ends the run
    std::string activity;           // the line or step running, for an interrupt's message
    RunEvents* events = nullptr;      // never null while a run goes on
    std::vector<DataBlock> unitData;  // what RX_UNIT_DATA writes; empty when none was given
};
