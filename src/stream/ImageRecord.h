#pragma once
// What an image parser hands out: runs of bytes at their addresses, and the breaks after
// which the next bytes begin a new block (or segment) whatever their address.

#include <cstdint>
#include <string>
#include <vector>

enum class ImageFormat { IntelHex, TextImage, SRecord, Elf, Binary };

struct ImageRecord {
    enum class Kind {
        Data,   // `bytes` for consecutive addresses from `address`
        Break,  // an extended address record, an address token of a text image, or a new
                // 64 KB page entered by a format without address records
    };
    Kind kind = Kind::Data;
    // Data: the address of the first byte. Break: the address it sets (a text image's
    // address token; for an extended linear address record, the upper 16 bits in place).
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
    std::string addressText;  // Break of a text image: the token after "@", as written
};
