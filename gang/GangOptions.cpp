#include "GangOptions.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "RunFiles.h"

namespace {

constexpr unsigned MAX_JOBS = 1000000;

bool endsWithTxt(const std::string& name) {
    if (name.size() <= 3) return false;
    std::string tail = name.substr(name.size() - 3);
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == "txt";
}

unsigned readJobs(const std::string& text) {
    const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isdigit(c) != 0;
    });
    if (!digits) {
        throw std::runtime_error("[ERROR_MESSAGE]--jobs needs a whole number of at least 1, not '" +
                                 text + "'");
    }
    const std::string significant = text.substr(std::min(text.find_first_not_of('0'), text.size()));
    if (significant.empty()) {
        throw std::runtime_error("[ERROR_MESSAGE]--jobs needs a whole number of at least 1, not '" +
                                 text + "'");
    }
    if (significant.size() > 7 || std::stoul(significant) > MAX_JOBS)
        return MAX_JOBS;  // more than any gang
    return static_cast<unsigned>(std::stoul(significant));
}

}  // namespace

GangOptions GangOptions::parse(const std::vector<std::string>& args) {
    GangOptions options;
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            positional.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
            return options;
        } else if (arg == "--version") {
            options.version = true;
            return options;
        } else if (arg == "--events") {
            if (i + 1 == args.size() || args[i + 1].empty())
                throw std::runtime_error("[ERROR_MESSAGE]--events needs a file name");
            options.events = args[++i];
        } else if (arg.rfind("--events=", 0) == 0) {
            options.events = arg.substr(9);
            if (options.events.empty())
                throw std::runtime_error("[ERROR_MESSAGE]--events needs a file name");
        } else if (arg == "--jobs" || arg == "-j") {
            if (i + 1 == args.size())
                throw std::runtime_error("[ERROR_MESSAGE]--jobs needs a number");
            options.jobs = readJobs(args[++i]);
        } else if (arg.rfind("--jobs=", 0) == 0) {
            options.jobs = readJobs(arg.substr(7));
        } else {
            throw std::runtime_error("[ERROR_MESSAGE]Unknown option '" + arg + "'");
        }
    }
    if (positional.empty()) throw std::runtime_error("[ERROR_MESSAGE]No script given");
    options.script = positional.front();
    if (!endsWithTxt(options.script)) {
        throw std::runtime_error("[ERROR_MESSAGE]The script '" + options.script +
                                 "' does not end in txt");
    }
    options.devices.assign(positional.begin() + 1, positional.end());
    if (options.devices.empty()) throw std::runtime_error("[ERROR_MESSAGE]No device given");
    for (size_t i = 0; i < options.devices.size(); ++i) {
        const std::string name = RunFiles::deviceName(options.devices[i]);
        if (name.empty()) {
            throw std::runtime_error("[ERROR_MESSAGE]The device '" + options.devices[i] +
                                     "' has no file name");
        }
        for (size_t j = 0; j < i; ++j) {
            if (RunFiles::deviceName(options.devices[j]) == name) {
                // Their log and output files would be one and the same.
                throw std::runtime_error("[ERROR_MESSAGE]Devices '" + options.devices[j] +
                                         "' and '" + options.devices[i] + "' share the name " +
                                         name);
            }
        }
    }
    return options;
}

std::string GangOptions::usage() {
    return "Usage: trelvo-gang [--jobs N] [--events FILE] SCRIPT DEVICE...\n"
           "Runs the script SCRIPT (ending in txt) once per DEVICE, each run a trelvo process of "
           "its\n"
           "own with TRELVO_DEVICE=DEVICE and TRELVO_STRICT=1, all at once or N at a time.\n"
           "\n"
           "  --jobs N, -j N   at most N runs at once (default: all)\n"
           "  --events FILE    write one JSON line per device's end and one at the gang's end\n"
           "  --version        the program's version\n"
           "  --help, -h       this text\n"
           "\n"
           "Each run reports to the gang through TRELVO_EVENTS; its console output goes to\n"
           "<script>_<device>_<date>_<time>.out beside the script, renamed after the run's log\n"
           "when it writes one. At the end a table shows every device's result. Exit status: 0\n"
           "when every device was programmed, 1 when any was not, 2 on bad usage, 130 or 143\n"
           "when stopped by SIGINT or SIGTERM. Ctrl-C stops every run and still prints the\n"
           "table. trelvo is taken from the folder of trelvo-gang, or from TRELVO_BIN when set.\n";
}
