#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// One device's run, from waiting to its result.
struct RunRecord {
    enum class State { Waiting, Running, Programmed, Failed, Stopped };

    std::string device;  // as given on the command line
    std::string name;    // its base name, which names the run on the console and in its files
    State state = State::Waiting;
    bool started = false;
    std::string detail;      // why it failed: its first error, or how it ended
    std::string errorClass;  // the failure's class from the run's result; "" when none
    double seconds = 0;      // from start to end (or to now while running)
    long maxRssKilobytes = 0;
    std::string outPath;      // its console output
    std::string logPath;      // its log, as the run's result names it
    std::string currentLine;  // script line being executed
    unsigned step = 0;
    unsigned steps = 0;
    double lineSeconds = 0;   // time on the current line
    std::uint64_t done = 0;   // data bytes of the current line's transfer
    std::uint64_t total = 0;  // 0 when it reported none

    // For a production station.
    std::time_t startedAt = 0;            // wall clock, for the journal
    std::string resolved;                 // what the device's name links to
    std::optional<std::uint64_t> serial;  // the unit's serial number
    std::string unitData;                 // as handed to the run; "" for none
    std::vector<std::pair<std::string, std::string>>
        images;         // file and SHA-256, as the run read them
    bool loop = false;  // the slot runs again for every board placed on it
    unsigned unit = 0;  // units started on the slot
    unsigned programmedUnits = 0;
    unsigned failedUnits = 0;
    unsigned stoppedUnits = 0;  // stopped while they ran
    // With the line's ledger: the unit's record could not be sent and waits in the local
    // journal for the next start.
    bool notRecorded = false;
    std::string recording;  // why the record is still being sent; "" when it is not
};
