/*
 * Turns unit data between its text form and address-bound byte runs. parse takes one
 * comma-separated item at a time, checks its address, its digits and its end address, and only
 * then adds it to the result, so a single bad item refuses the whole value.
 */
#include "util/UnitDataText.h"

#include <algorithm>

#include "util/EnvironmentNames.h"
#include "util/HexDigits.h"
#include "util/UsageError.h"

std::string UnitDataText::format(uint32_t address, const std::vector<uint8_t>& bytes) {
    std::string text = hex_digits::prefixed(address) + ":";
    for (const uint8_t byte : bytes) {
        text += hex_digits::LOWER[byte >> 4];
        text += hex_digits::LOWER[byte & 0xF];
    }
    return text;
}

std::vector<DataBlock> UnitDataText::parse(const std::string& value) {
    const auto refused = [&value](const std::string& why) {
        return UsageError("[ERROR_MESSAGE]" + std::string(environment_names::UNIT_DATA) +
                          " must be ADDR:HEX[,ADDR:HEX...] (" + why + "): " + value);
    };
    std::vector<DataBlock> runs;
    size_t from = 0;
    // The "<=" gives an empty value, or the empty piece behind a trailing comma, a pass of its
    // own, where the missing ':' refuses it.
    while (from <= value.size()) {
        const size_t comma = std::min(value.find(',', from), value.size());
        const std::string item = value.substr(from, comma - from);
        from = comma + 1;
        const size_t colon = item.find(':');
        if (colon == std::string::npos) throw refused("no ':' in \"" + item + "\"");
        std::string address = item.substr(0, colon);
        // A bare "0x" keeps its prefix and then fails the digit check on the x.
        if (address.size() > 2 && address[0] == '0' && (address[1] == 'x' || address[1] == 'X')) {
            address.erase(0, 2);
        }
        // At most eight digits, all hexadecimal, means the stoul below can neither throw nor
        // exceed 32 bits.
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
        // Summed in 64 bits so it cannot wrap: one byte at 0xFFFFFFFF passes, two give 0x100000000
        // and are refused.
        if (run.startAddress + static_cast<uint64_t>(run.data.size()) - 1 > 0xFFFFFFFFull) {
            throw refused("\"" + item + "\" runs past address 0xFFFFFFFF");
        }
        runs.push_back(std::move(run));
    }
    return runs;
}
