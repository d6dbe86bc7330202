#pragma once

#include <ctime>
#include <string>

#include "util/UniqueFd.h"

// Names of the files one run leaves beside its script: its console output is
// <script without ".txt">_<device's base name>_<date>_<time>.out from the run's start, until
// the run's result names its log (then the output takes the log's name).
class RunFiles {
public:
    // The device path's last component: /dev/ttyUSB3 gives ttyUSB3. A link keeps its own name.
    static std::string deviceName(const std::string& device);
    // Script path with every ".txt" removed (that letter case only), "_", device name.
    static std::string stem(const std::string& script, const std::string& device);
    // Local date and time of `when`: 2024Mar07_090503.
    static std::string stamp(std::time_t when);
    static std::string outPath(const std::string& script, const std::string& device,
                               std::time_t when);

    // Creates `path` as a new file: never through a link planted at that name, never over a
    // file already there. When the name is taken, "-2", "-3", ... go before its ending and
    // `path` is left holding the name used. An invalid descriptor (errno set) when none can be.
    static UniqueFd createNew(std::string& path);
    // Renames `from` to `to` unless something (a file, a link) is already at `to`; false when
    // it is left where it was.
    static bool renameNew(const std::string& from, const std::string& to);
};
