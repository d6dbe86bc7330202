#pragma once
// Starts trelvo-sim for the tests and the benchmark: on a pseudo-terminal published under a
// unique /dev/ttySIM<pid>_<n> link, or as the USB loader on a unique socket. Stops it at the end.

#include <memory>
#include <string>
#include <vector>

#include "support/Process.h"

namespace support {

enum class SimLink {
    Pty,  // --link /dev/ttySIM...
    Usb,  // --usb /tmp/trelvo-hidsim-....sock, reached through the hidapi stand-in
};

// The simulated target, started on construction and stopped (SIGTERM) on destruction at the latest.
class SimLauncher {
public:
    // family: "16" or "32"; extraArgs go to trelvo-sim unchanged. Every run records its events.
    // Throws std::runtime_error when the simulator does not print its ready line.
    explicit SimLauncher(const std::string& family, std::vector<std::string> extraArgs = {},
                         SimLink kind = SimLink::Pty);
    ~SimLauncher();
    SimLauncher(const SimLauncher&) = delete;
    SimLauncher& operator=(const SimLauncher&) = delete;

    // The terminal's link or the USB socket.
    const std::string& link() const { return linkPath; }
    bool usb() const { return kind == SimLink::Usb; }

    // NAME=value entries under which the program reaches this target's USB socket.
    std::vector<std::string> hidEnvironment() const;

    // Stops the simulator and returns its exit status (-1 when it did not exit by itself in time
    // and was killed). Its --save file is complete afterwards. Later calls return the same status.
    int stop();

    // Lines of the record so far.
    std::vector<std::string> record() const;
    const std::string& recordPath() const { return recordFile; }

private:
    SimLink kind;
    std::string linkPath;
    std::string recordFile;
    std::unique_ptr<Process> process;  // empty once stopped
    int exitStatus = -1;
};

// NAME=value entries that preload the hidapi stand-in and point it at `socket`. The sanitizer's
// link-order check is switched off, as a preloaded library comes before its runtime.
std::vector<std::string> hidStandInEnvironment(const std::string& socket);

// A name unique to this test process: stem, process id, "_", a counter.
std::string uniqueName(const std::string& stem);

}  // namespace support
