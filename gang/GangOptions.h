#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "HttpEndpoint.h"
#include "SerialFormat.h"

// What the command line asks of the gang.
class GangOptions {
public:
    bool help = false;
    bool version = false;
    unsigned jobs = 0;  // runs at once; 0 for all devices at once
    std::string script;
    std::vector<std::string> devices;
    std::string events;  // where the gang writes its own events; "" for nowhere
    bool list = false;   // --list: print the devices found, run nothing
    bool loop = false;   // --loop: each slot runs again for every board placed on it
    std::optional<std::uint64_t> serial;  // --serial: the first serial number
    std::uint32_t serialAt = 0;           // --serial-at: where it goes
    SerialFormat serialFormat;
    std::string serialStore;  // "" for the default beside the script
    std::string journal;      // "" for none
    std::string ledger;       // --ledger or TRELVO_LEDGER: libpq connection string; "" for none
    bool ledgerStatus = false;   // --ledger-status: print the ledger's state, run nothing
    std::string station;         // --station; "" for the host name
    std::string serialRange;     // --serial-range; "" for the script's base name
    double ledgerWaitSeconds = 30;
    double leaseSeconds = 60;

    std::optional<HttpEndpoint> http;  // --http: where the operator page is served
    std::string httpToken;             // --http-token: the page's secret; "" for the kept one

    // Reads the arguments after the program name; `ledgerVariable` is TRELVO_LEDGER's value,
    // taken when --ledger is not given. Throws std::runtime_error with the user's message on
    // bad usage; with --help or --version the rest is not checked.
    static GangOptions parse(const std::vector<std::string>& args,
                             const std::string& ledgerVariable = "");
    static std::string usage();
};
