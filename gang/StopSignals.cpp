/*
 * Blocks three signals and reads them from a signalfd instead of through handlers. The constructor
 * saves the old mask before the descriptor exists, and the destructor discards leftover stop
 * requests before it puts that mask back.
 */
#include "StopSignals.h"

#include <sys/signalfd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

StopSignals::StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &set, &previous) != 0) {
        throw std::runtime_error(std::string("[ERROR_MESSAGE]Cannot block signals: ") +
                                 std::strerror(errno));
    }
    fd_.reset(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!fd_.valid()) {
        // Saved first, because restoring the mask may change errno.
        const int error = errno;
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        throw std::runtime_error(std::string("[ERROR_MESSAGE]Cannot watch signals: ") +
                                 std::strerror(error));
    }
}

StopSignals::~StopSignals() {
    fd_.reset();
    // A stop request still pending would act on the restored mask; drop it first.
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0) {
        for (const int sig : {SIGINT, SIGTERM}) {
            if (sigismember(&pending, sig) == 1) {
                sigset_t one;
                sigemptyset(&one);
                sigaddset(&one, sig);
                int taken = 0;
                // The signal is known to be pending and is still blocked, so this returns at once
                // and consumes it.
                sigwait(&one, &taken);
            }
        }
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

std::vector<int> StopSignals::take() {
    std::vector<int> signals;
    signalfd_siginfo info{};
    // The descriptor does not block, so the loop ends once nothing is queued. Pending signals of
    // one kind merge: a single SIGCHLD may stand for several ended children.
    while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        signals.push_back(static_cast<int>(info.ssi_signo));
    }
    return signals;
}
