/*
 * Blocks the three stop signals and opens a non-blocking descriptor that turns readable when one
 * is pending.
 */
#include "StopSignal.h"

#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sim {

StopSignal::StopSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);  // a closed controlling terminal should clean up too
    // Must come before the descriptor is used: an unblocked signal would still take its default
    // action and end the process.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
        throw std::runtime_error(std::string("cannot block signals: ") + std::strerror(errno));
    }
    signalFd.reset(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (signalFd.get() < 0) {
        throw std::runtime_error(std::string("cannot watch signals: ") + std::strerror(errno));
    }
}

}  // namespace sim
