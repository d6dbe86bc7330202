#pragma once
// Reads every file a run will read (images, password files, custom command files) before the
// first command reaches the target, with the readers and refusals of the run itself, so that a
// bad input on a late line ends a strict run with nothing sent. A file an earlier line writes
// (a memory dump read back later) is not there yet and is left to its own line.

#include <set>
#include <string>

#include "util/Records.h"

class ScripterStream;
class Util;

class InputPreflight {
public:
    // File names are taken relative to `basePath`, as the run takes them.
    InputPreflight(ScripterStream& stream, Util& util, std::string basePath);

    // One command as the run will execute it; throws what its reading would throw.
    void check(const CommandParams& command);
    // Every executed line of the script at `scriptPath`, in order.
    void checkScript(const std::string& scriptPath);

private:
    ScripterStream& stream;
    Util& util;
    std::string basePath;
    std::set<std::string> written;  // dumps of the lines checked so far
};
