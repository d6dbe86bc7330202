#include "core/RunEnvironment.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "util/HexDigits.h"

namespace {

std::string lowerCase(std::string word) {
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return word;
}

}  // namespace

bool RunEnvironment::strictValue(const std::string& value) {
    return switchValue("TRELVO_STRICT", value);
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

std::vector<DataBlock> RunEnvironment::unitDataValue(const std::string& value) {
    const auto refused = [&value](const std::string& why) {
        return UsageError("[ERROR_MESSAGE]TRELVO_UNIT_DATA must be ADDR:HEX[,ADDR:HEX...] (" + why +
                          "): " + value);
    };
    std::vector<DataBlock> runs;
    size_t from = 0;
    while (from <= value.size()) {
        const size_t comma = std::min(value.find(',', from), value.size());
        const std::string item = value.substr(from, comma - from);
        from = comma + 1;
        const size_t colon = item.find(':');
        if (colon == std::string::npos) throw refused("no ':' in \"" + item + "\"");
        std::string address = item.substr(0, colon);
        if (address.size() > 2 && address[0] == '0' && (address[1] == 'x' || address[1] == 'X')) {
            address.erase(0, 2);
        }
        if (address.empty() || address.size() > 8 ||
            address.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            throw refused("address \"" + item.substr(0, colon) + "\"");
        }
        const std::string bytes = item.substr(colon + 1);
        if (bytes.empty() || bytes.size() % 2 != 0) throw refused("bytes \"" + bytes + "\"");
        DataBlock run;
        run.startAddress = static_cast<uint32_t>(std::stoul(address, nullptr, 16));
        for (size_t i = 0; i < bytes.size(); i += 2) {
            uint8_t byte = 0;
            if (!hex_digits::pair(bytes.data() + i, byte)) {
                throw refused("bytes \"" + bytes + "\"");
            }
            run.data.push_back(byte);
        }
        if (run.startAddress + static_cast<uint64_t>(run.data.size()) - 1 > 0xFFFFFFFFull) {
            throw refused("\"" + item + "\" runs past address 0xFFFFFFFF");
        }
        runs.push_back(std::move(run));
    }
    return runs;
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
    RunEnvironment environment;
    if (const char* strict = std::getenv("TRELVO_STRICT")) {
        environment.strict = strictValue(strict);
    }
    if (const char* device = std::getenv("TRELVO_DEVICE")) environment.device = device;
    if (const char* events = std::getenv("TRELVO_EVENTS")) environment.events = events;
    if (const char* unitData = std::getenv("TRELVO_UNIT_DATA")) {
        environment.unitDataText = unitData;
        environment.unitData = unitDataValue(unitData);
    }
    if (const char* journal = std::getenv("TRELVO_JOURNAL")) environment.journal = journal;
    if (const char* exitZero = std::getenv("TRELVO_EXIT_ZERO")) {
        environment.exitZero = switchValue("TRELVO_EXIT_ZERO", exitZero);
    }
    if (const char* settle = std::getenv("TRELVO_SETTLE_MS")) {
        environment.settleMs = settleValue(settle);
    }
    environment.colour = colourValue(std::getenv("TRELVO_COLOR"), std::getenv("NO_COLOR"));
    return environment;
}
