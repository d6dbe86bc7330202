/*
 * Turns a map from address to byte into Intel HEX or text images and back, with pattern supplying
 * repeatable contents. Both writers rely on the map being sorted: they walk it once and begin a
 * new record or address line where the next address does not follow on. The readers rebuild the
 * same kind of map, so contents can be compared directly, whatever the record or line lengths
 * were.
 */
#pragma once
// Test-side reading and writing of the two image formats, so the tests compare what
// the target holds with what the image says without using the program's own reader.

#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

using Memory = std::map<uint32_t, uint8_t>;

inline Memory parseHex(const std::string& text) {
    Memory memory;
    std::istringstream in(text);
    uint32_t upper = 0;
    for (std::string line; std::getline(in, line);) {
        // Eleven characters make the shortest record: the colon, four header bytes and the
        // checksum, at two digits a byte. The checksum is not verified.
        if (line.size() < 11 || line[0] != ':') continue;
        const auto byteAt = [&](size_t i) {
            return static_cast<uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16));
        };
        const uint8_t count = byteAt(1);
        const uint32_t address = (byteAt(3) << 8) | byteAt(5);
        const uint8_t type = byteAt(7);
        if (type == 1) break;
        if (type == 4) upper = (byteAt(9) << 8) | byteAt(11);
        if (type == 0) {
            for (uint8_t i = 0; i < count; ++i)
                memory[(upper << 16) + address + i] = byteAt(9 + 2 * i);
        }
    }
    return memory;
}

inline Memory parseTxt(const std::string& text) {
    Memory memory;
    std::istringstream in(text);
    uint32_t address = 0;
    for (std::string token; in >> token;) {
        if (token == "q" || token == "Q") break;
        if (token[0] == '@')
            address = static_cast<uint32_t>(std::stoul(token.substr(1), nullptr, 16));
        else memory[address++] = static_cast<uint8_t>(std::stoul(token, nullptr, 16));
    }
    return memory;
}

inline std::string hexRecord(uint8_t type, uint16_t address, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> body{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
                              static_cast<uint8_t>(address & 0xFF), type};
    body.insert(body.end(), data.begin(), data.end());
    unsigned sum = 0;
    std::string line = ":";
    char digits[3];
    for (uint8_t b : body) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        line += digits;
        sum += b;
    }
    // Makes all bytes of the record add up to 0 modulo 256: the end record sums to 1 and gets FF.
    // The outer mask turns 0x100 into 00 when the sum is already a multiple of 256.
    std::snprintf(digits, sizeof digits, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return line + digits + "\n";
}

// An Intel HEX image of `memory` in records of `perRecord` bytes.
inline std::string makeHex(const Memory& memory, size_t perRecord = 16) {
    std::string text;
    uint32_t page = 0;
    auto it = memory.begin();
    while (it != memory.end()) {
        const uint32_t start = it->first;
        if ((start >> 16) != page) {
            page = start >> 16;
            text += hexRecord(4, 0, {static_cast<uint8_t>(page >> 8), static_cast<uint8_t>(page)});
        }
        std::vector<uint8_t> data;
        uint32_t next = start;
        // A record ends at a gap, at perRecord bytes or at a 64 KiB boundary, since its address
        // has 16 bits. perRecord must be 1 to 255: zero would never advance, and the count is one
        // byte.
        while (it != memory.end() && it->first == next && data.size() < perRecord &&
               (next >> 16) == page) {
            data.push_back(it->second);
            ++it;
            ++next;
        }
        text += hexRecord(0, static_cast<uint16_t>(start & 0xFFFF), data);
    }
    return text + ":00000001FF\n";
}

// A text image of `memory`: an address line for each contiguous run, 16 bytes a line.
inline std::string makeTxt(const Memory& memory) {
    std::string text;
    uint32_t next = 0;
    int onLine = 0;
    char buf[16];
    bool first = true;
    for (const auto& [address, value] : memory) {
        // The flag is needed for an image starting at 0, which equals the initial next and would
        // otherwise get no address line.
        if (first || address != next) {
            if (!first) text += "\n";
            std::snprintf(buf, sizeof buf, "@%X\n", address);
            text += buf;
            onLine = 0;
            first = false;
        }
        std::snprintf(buf, sizeof buf, "%02X", value);
        text += buf;
        text += ++onLine % 16 == 0 ? "\n" : " ";
        next = address + 1;
    }
    return text + "\nq\n";
}

// `length` pseudo-random bytes from `start`.
inline Memory pattern(uint32_t start, uint32_t length, uint32_t seed = 1) {
    Memory memory;
    uint32_t x = seed * 2654435761u + 1;
    for (uint32_t i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of such a generator repeat after short
        // periods.
        memory[start + i] = static_cast<uint8_t>(x >> 16);
    }
    return memory;
}

inline Memory merged(Memory a, const Memory& b) {
    // insert leaves existing keys alone, so where both maps hold an address the value from a
    // stays.
    a.insert(b.begin(), b.end());
    return a;
}

}  // namespace e2e
