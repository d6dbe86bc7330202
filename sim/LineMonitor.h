#pragma once

#include <cstdint>

namespace sim {

// Watches the line rate that the host set on the terminal. On Linux a request on the master side
// of a pseudo-terminal reports the slave's settings, so the host's choice is visible here.
class LineMonitor {
public:
    explicit LineMonitor(int fd) : fd(fd) {}

    // Reads the rate again; true when it differs from the last reading (the first reading counts).
    bool refresh();

    // Last rate read in bit/s; 0 before the first successful reading.
    uint32_t rate() const { return lastRate; }

private:
    int fd;
    uint32_t lastRate = 0;
    bool known = false;
};

}  // namespace sim
