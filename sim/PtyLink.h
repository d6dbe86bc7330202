#pragma once

#include <string>

#include "UniqueFd.h"

namespace sim {

// A pseudo-terminal whose slave is published under a chosen path as a symbolic link. The simulator
// holds a handle on the slave itself, so the host may close and reopen the device at will.
class PtyLink {
public:
    // Throws std::runtime_error when the terminal cannot be made or the path exists already.
    explicit PtyLink(const std::string& linkPath);
    ~PtyLink();  // removes the link, if it still points at this terminal
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    int master() const { return master_.get(); }
    int watch() const { return watch_.get(); }  // readable when the device was opened or closed
    const std::string& slaveName() const { return slaveName_; }
    const std::string& linkPath() const { return linkPath_; }

    // Reads the open/close notices. Returns true when the last host handle was closed since the
    // previous call, even if the device has been opened again meanwhile.
    bool handleWatch();
    bool hostConnected() const { return openers_ > 0; }

    // Throws away what was sent to the host and never read: a real port that was closed would not
    // hand stale bytes to its next user.
    void discardUnread();

private:
    UniqueFd master_;
    UniqueFd slave_;
    UniqueFd watch_;
    std::string slaveName_;
    std::string linkPath_;
    int openers_ = 0;  // host handles open on the slave, our own not counted
};

}  // namespace sim
