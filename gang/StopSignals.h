#pragma once

#include <signal.h>

#include <vector>

#include "util/UniqueFd.h"

// Turns SIGINT, SIGTERM and SIGCHLD into a readable descriptor for the gang's event loop, so a
// stop request and an ended run are both seen there. Restores the signal mask when destroyed.
class StopSignals {
public:
    StopSignals();  // throws std::runtime_error
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int fd() const { return fd_.get(); }
    // The signals that arrived since the last call (SIGCHLD included), oldest first.
    std::vector<int> take();
    // The mask a child must start with: the one in force before this object.
    const sigset_t& childMask() const { return previous; }

private:
    UniqueFd fd_;
    sigset_t previous;
};
