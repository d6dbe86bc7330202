#include "core/InterruptWatch.h"

#include <csignal>

namespace {

// A signal handler can reach nothing but a flag of this kind, so this one is file-wide.
volatile std::sig_atomic_t caughtSignal = 0;

extern "C" void onInterrupt(int signal) { caughtSignal = signal; }

}  // namespace

struct InterruptWatch::Saved {
    struct sigaction interrupt {};
    struct sigaction terminate {};
};

InterruptWatch::InterruptWatch() : saved(std::make_unique<Saved>()) {
    caughtSignal = 0;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocked read returns, so the run notices soon. SA_RESETHAND: a
    // second Ctrl-C still ends a run that does not.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, &saved->interrupt);
    sigaction(SIGTERM, &action, &saved->terminate);
}

InterruptWatch::~InterruptWatch() {
    sigaction(SIGINT, &saved->interrupt, nullptr);
    sigaction(SIGTERM, &saved->terminate, nullptr);
}

int InterruptWatch::pending() { return caughtSignal; }

std::string InterruptWatch::signalName(int signal) {
    if (signal == SIGINT) return "SIGINT";
    if (signal == SIGTERM) return "SIGTERM";
    return "signal " + std::to_string(signal);
}

RunInterrupted InterruptWatch::interruption(const std::string& during) {
    const int signal = caughtSignal;
    return RunInterrupted(signal, "[ERROR_MESSAGE]Interrupted by " + signalName(signal) +
                                      (during.empty() ? std::string("!") : " during: " + during));
}

void InterruptWatch::throwIfPending(const std::string& during) {
    if (caughtSignal != 0) throw interruption(during);
}
