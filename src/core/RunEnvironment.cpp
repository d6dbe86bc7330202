#include "core/RunEnvironment.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

bool RunEnvironment::strictValue(const std::string& value) {
    std::string word = value;
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
    if (word.empty() || word == "0" || word == "false" || word == "no" || word == "off") {
        return false;
    }
    throw UsageError(
        "[ERROR_MESSAGE]TRELVO_STRICT must be 1, true, yes or on, or 0, false, no, "
        "off or empty: " +
        value);
}

RunEnvironment RunEnvironment::fromProcess() {
    RunEnvironment environment;
    if (const char* strict = std::getenv("TRELVO_STRICT")) {
        environment.strict = strictValue(strict);
    }
    if (const char* device = std::getenv("TRELVO_DEVICE")) environment.device = device;
    if (const char* events = std::getenv("TRELVO_EVENTS")) environment.events = events;
    return environment;
}
