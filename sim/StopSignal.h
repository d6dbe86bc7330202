#pragma once

#include "UniqueFd.h"

namespace sim {

// Turns SIGINT, SIGTERM and SIGHUP into a readable descriptor, so the event loop ends cleanly on
// them. Create it before anything that must be cleaned up, so a signal cannot kill the process
// outright.
class StopSignal {
public:
    StopSignal();  // throws std::runtime_error
    int fd() const { return signalFd.get(); }

private:
    UniqueFd signalFd;
};

}  // namespace sim
