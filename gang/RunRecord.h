#pragma once

#include <string>

// One device's run, from waiting to its result.
struct RunRecord {
    enum class State { Waiting, Running, Programmed, Failed };

    std::string device;  // as given on the command line
    std::string name;    // its file name, which names the run on the console
    State state = State::Waiting;
    bool started = false;
    std::string detail;  // why it failed: its first error line, or how it ended
    double seconds = 0;  // from start to end (or to now while running)
    long maxRssKilobytes = 0;
    std::string outPath;      // its console output
    std::string logPath;      // its log, once found
    std::string currentLine;  // script line being executed
    unsigned step = 0;
    unsigned steps = 0;
    double lineSeconds = 0;  // time on the current line
};
