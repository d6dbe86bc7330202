#pragma once
// The run was ended by a signal; the text names the signal and what it interrupted.

#include <stdexcept>
#include <string>

class RunInterrupted : public std::runtime_error {
public:
    RunInterrupted(int signal, const std::string& message)
        : std::runtime_error(message), signalNumber(signal) {}

    // The status a shell expects of a process ended by this signal.
    int exitStatus() const { return 128 + signalNumber; }

private:
    int signalNumber;
};
