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

    int master() const { return masterFd.get(); }
    int watch() const { return watchFd.get(); }  // readable when the device was opened or closed
    const std::string& slaveName() const { return ptsName; }
    const std::string& linkPath() const { return symlinkPath; }

    // Reads the open/close notices. Returns true when the last host handle was closed since the
    // previous call, even if the device has been opened again meanwhile.
    bool handleWatch();
    bool hostConnected() const { return openers > 0; }

    // Throws away what was sent to the host and never read: a real port that was closed would not
    // hand stale bytes to its next user.
    void discardUnread();

private:
    UniqueFd masterFd;
    UniqueFd slaveFd;
    UniqueFd watchFd;
    std::string ptsName;
    std::string symlinkPath;
    int openers = 0;  // host handles open on the slave, our own not counted
};

}  // namespace sim
