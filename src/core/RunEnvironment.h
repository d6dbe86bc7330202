#pragma once
// What the environment asks of a run (TRELVO_* variables), read once at the start.

#include <stdexcept>
#include <string>
#include <vector>

#include "util/Records.h"

struct RunEnvironment {
    bool strict = false;       // TRELVO_STRICT: the first error line ends the run, status 1
    std::string device;        // TRELVO_DEVICE: replaces the serial device of every MODE line
    std::string events;        // TRELVO_EVENTS: where the run's JSON Lines events go
    std::string unitDataText;  // TRELVO_UNIT_DATA as given
    std::vector<DataBlock> unitData;  // and as runs of bytes, for RX_UNIT_DATA
    std::string journal;              // TRELVO_JOURNAL: where the run appends its traceability line

    // The settings of this process's environment. Throws UsageError for a value that says
    // neither yes nor no.
    static RunEnvironment fromProcess();
    // TRELVO_STRICT's words: 1, true, yes, on for on; 0, false, no, off or empty for off (any
    // letter case); anything else is refused.
    static bool strictValue(const std::string& value);
    // TRELVO_UNIT_DATA's runs: ADDR:HEX[,ADDR:HEX...], the address in hexadecimal (0x
    // optional), the bytes as pairs of hexadecimal digits in memory order. Throws UsageError
    // for anything else, and for a run past address 0xFFFFFFFF.
    static std::vector<DataBlock> unitDataValue(const std::string& value);
};

// A setting the program cannot take; the run ends before anything is touched, status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
