#pragma once
// Turns SIGINT and SIGTERM into a flag that the run looks at between exchanges, so an
// interrupt ends the run through its error path: port and log closed, dumps left whole.

#include <memory>
#include <string>

#include "core/RunInterrupted.h"

class InterruptWatch {
public:
    // Installs the handlers; a second signal of the same kind ends the process at once.
    InterruptWatch();
    // Puts the previous handlers back.
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // The signal that arrived, or 0.
    static int pending();
    // Throws interruption(during) when a signal arrived.
    static void throwIfPending(const std::string& during);
    // The error for the pending signal, naming what it interrupted when `during` is not empty.
    static RunInterrupted interruption(const std::string& during);
    // "SIGINT", "SIGTERM" or the number.
    static std::string signalName(int signal);

private:
    struct Saved;  // the handlers that were there before
    std::unique_ptr<Saved> saved;
};
