#pragma once
// A run-ending error whose message is followed by lines that say more: the path and the
// system's reason, the words that would have been taken, where in the script it stood.
// what() is the message alone, so the events and every caller that matches it see the same
// text as before; the lines come after it on the console and in the log.

#include <stdexcept>
#include <string>
#include <vector>

class DetailedError : public std::runtime_error {
public:
    DetailedError(const std::string& message, std::vector<std::string> details)
        : std::runtime_error(message), lines(std::move(details)) {}

    const std::vector<std::string>& details() const { return lines; }

    // The lines after `error`'s message; none for an error of another kind.
    static std::vector<std::string> detailsOf(const std::exception& error) {
        const auto* detailed = dynamic_cast<const DetailedError*>(&error);
        return detailed == nullptr ? std::vector<std::string>() : detailed->lines;
    }

private:
    std::vector<std::string> lines;
};
