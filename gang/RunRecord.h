#pragma once

#include <cstdint>
#include <string>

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
};
