#pragma once
// What the environment asks of a run (TRELVO_* variables), read once at the start.

#include <string>

struct RunEnvironment {
    bool strict = false;  // TRELVO_STRICT: the first error line ends the run, status 1
    std::string device;   // TRELVO_DEVICE: replaces the serial device of every MODE line

    // The settings of this process's environment.
    static RunEnvironment fromProcess();
};
