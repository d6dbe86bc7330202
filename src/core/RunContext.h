#pragma once
// The settings of a run that outlive each connection: the interpreter owns them, the command
// runner of the current connection borrows them.

#include <string>

struct RunContext {
    std::string scriptPath;          // base for the file names a command names
    bool verbose = false;            // packet trace (VERBOSE, -d)
    bool stopAtFirstError = false;   // strict mode: the first error line ends the run
    std::string activity;            // the line or step running, for an interrupt's message
};
