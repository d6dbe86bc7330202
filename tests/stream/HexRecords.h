#pragma once
// Intel HEX fixture lines for the stream tests, written apart from the program's own writer.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace hex_records {

inline std::string hex2(unsigned value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", value & 0xFF);
    return text;
}

// One record with its checksum; the address's low 16 bits go into it.
inline std::string record(unsigned type, unsigned address, const std::vector<uint8_t>& bytes) {
    unsigned sum =
        static_cast<unsigned>(bytes.size()) + ((address >> 8) & 0xFF) + (address & 0xFF) + type;
    std::string line = ":" + hex2(static_cast<unsigned>(bytes.size())) + hex2(address >> 8) +
                       hex2(address) + hex2(type);
    for (uint8_t b : bytes) {
        line += hex2(b);
        sum += b;
    }
    return line + hex2(0x100 - (sum & 0xFF)) + "\n";
}

const std::string END = ":00000001FF\n";

}  // namespace hex_records
