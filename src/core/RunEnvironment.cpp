#include "core/RunEnvironment.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "util/EnvironmentNames.h"
#include "util/UnitDataText.h"

namespace {

std::string lowerCase(std::string word) {
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return word;
}

}  // namespace

bool RunEnvironment::strictValue(const std::string& value) {
    return switchValue(environment_names::STRICT, value);
}

bool RunEnvironment::switchValue(const std::string& name, const std::string& value) {
    const std::string word = lowerCase(value);
    if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
    if (word.empty() || word == "0" || word == "false" || word == "no" || word == "off") {
        return false;
    }
    throw UsageError("[ERROR_MESSAGE]" + name +
                     " must be 1, true, yes or on, or 0, false, no, "
                     "off or empty: " +
                     value);
}

RunEnvironment::Colour RunEnvironment::colourValue(const char* trelvoColor, const char* noColor) {
    const std::string word = trelvoColor == nullptr ? "" : lowerCase(trelvoColor);
    if (word == "always") return Colour::Always;
    if (word == "never") return Colour::Never;
    if (!word.empty() && word != "auto") {
        throw UsageError("[ERROR_MESSAGE]TRELVO_COLOR must be always, never, auto or empty: " +
                         std::string(trelvoColor));
    }
    return noColor != nullptr && *noColor != '\0' ? Colour::Never : Colour::Terminal;
}

bool RunEnvironment::colourWanted(bool terminal) const {
    return colour == Colour::Always || (colour == Colour::Terminal && terminal);
}

uint32_t RunEnvironment::settleValue(const std::string& value) {
    if (value.empty()) return ModeParams::DEFAULT_SETTLE_MS;
    // Digits only: stoul would take blanks, a sign and a tail of other characters.
    const bool digits =
        value.size() <= 5 && value.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoul(value) > MAX_SETTLE_MS) {
        throw UsageError(
            "[ERROR_MESSAGE]TRELVO_SETTLE_MS must be a whole number of milliseconds "
            "from 0 to " +
            std::to_string(MAX_SETTLE_MS) + ": " + value);
    }
    return static_cast<uint32_t>(std::stoul(value));
}

RunEnvironment RunEnvironment::fromProcess() {
    namespace names = environment_names;
    RunEnvironment environment;
    if (const char* strict = std::getenv(names::STRICT)) {
        environment.strict = strictValue(strict);
    }
    if (const char* device = std::getenv(names::DEVICE)) environment.device = device;
    if (const char* events = std::getenv(names::EVENTS)) environment.events = events;
    if (const char* unitData = std::getenv(names::UNIT_DATA)) {
        environment.unitDataText = unitData;
        environment.unitData = UnitDataText::parse(unitData);
    }
    if (const char* journal = std::getenv(names::JOURNAL)) environment.journal = journal;
    if (const char* exitZero = std::getenv(names::EXIT_ZERO)) {
        environment.exitZero = switchValue(names::EXIT_ZERO, exitZero);
    }
    if (const char* settle = std::getenv(names::SETTLE_MS)) {
        environment.settleMs = settleValue(settle);
    }
    environment.colour = colourValue(std::getenv(names::COLOR), std::getenv(names::NO_COLOR));
    return environment;
}
