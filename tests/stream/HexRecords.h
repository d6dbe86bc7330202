#pragma once
// Fixtures of the stream tests (Intel HEX lines, byte patterns, blocks), written apart from the
// program's own code.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "util/Records.h"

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

// Shared by the reader, verification-image and custom-command tests and their front's.
inline std::vector<uint8_t> pattern(size_t count, unsigned seed) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) {
        bytes.push_back(static_cast<uint8_t>(seed + i * 13 + (i >> 8)));
    }
    return bytes;
}

// `bytes` as data records of `size` bytes from `address` (low 16 bits in each record).
inline std::string hexRecords(unsigned address, const std::vector<uint8_t>& bytes, size_t size) {
    std::string text;
    for (size_t pos = 0; pos < bytes.size(); pos += size) {
        const size_t n = std::min(size, bytes.size() - pos);
        text += record(0, (address + static_cast<unsigned>(pos)) & 0xFFFF,
                       std::vector<uint8_t>(bytes.begin() + static_cast<long>(pos),
                                            bytes.begin() + static_cast<long>(pos + n)));
    }
    return text;
}

inline std::string txtBytes(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        text += hex2(bytes[i]) + ((i + 1) % 16 == 0 ? "\n" : " ");
    }
    return text + "\n";
}

// CRC-16/CCITT-FALSE (0x1021, from 0xFFFF), written here apart from the program's own.
inline std::string crcOf(const std::vector<uint8_t>& bytes) {
    unsigned crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc ^= static_cast<unsigned>(b) << 8;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
        }
    }
    char text[8];
    std::snprintf(text, sizeof text, "%x", crc);
    return text;
}

// A verification image's segments as lower-case hexadecimal texts, to compare with tables.
struct Lists {
    std::vector<std::string> starts;
    std::vector<std::string> lengths;
    std::vector<std::string> crcs;
};

inline Lists listsOf(const ProgrammedMemory& memory) {
    const auto hex = [](unsigned value) {
        char text[12];
        std::snprintf(text, sizeof text, "%x", value);
        return std::string(text);
    };
    Lists lists;
    for (const ProgrammedMemory::Segment& segment : memory.segments) {
        lists.starts.push_back(hex(segment.start));
        lists.lengths.push_back(hex(segment.length));
        lists.crcs.push_back(hex(segment.crc));
    }
    return lists;
}

inline std::vector<uint8_t> part(const std::vector<uint8_t>& all, size_t from, size_t count) {
    return std::vector<uint8_t>(all.begin() + static_cast<long>(from),
                                all.begin() + static_cast<long>(from + count));
}

inline std::string byteLines(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(i & 0xFF));
        text += std::string(digits) + ((i + 1) % 20 == 0 ? "\n" : " ");
    }
    return text;
}

inline std::vector<uint8_t> counting(size_t count) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) {
        bytes.push_back(static_cast<uint8_t>(i));
    }
    return bytes;
}

struct Block {
    uint32_t address;
    std::vector<uint8_t> bytes;
    bool operator==(const Block& other) const {
        return address == other.address && bytes == other.bytes;
    }
};

inline std::ostream& operator<<(std::ostream& out, const Block& block) {
    return out << "{0x" << std::hex << block.address << std::dec << ", " << block.bytes.size()
               << " bytes}";
}

}  // namespace hex_records
