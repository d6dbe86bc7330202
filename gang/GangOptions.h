#pragma once

#include <string>
#include <vector>

// What the command line asks of the gang.
class GangOptions {
public:
    bool help = false;
    bool version = false;
    unsigned jobs = 0;  // runs at once; 0 for all devices at once
    std::string script;
    std::vector<std::string> devices;
    std::string events;  // where the gang writes its own events; "" for nowhere

    // Reads the arguments after the program name. Throws std::runtime_error with the
    // user's message on bad usage; with --help or --version the rest is not checked.
    static GangOptions parse(const std::vector<std::string>& args);
    static std::string usage();
};
