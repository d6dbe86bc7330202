#pragma once
// TRELVO_UNIT_DATA's text: ADDR:HEX[,ADDR:HEX...], the address in hexadecimal (0x optional),
// the bytes as pairs of hexadecimal digits in memory order. The program reads it; the gang
// runner writes it for each unit.

#include <cstdint>
#include <string>
#include <vector>

#include "util/Records.h"

class UnitDataText {
public:
    // One run as the gang writes it: "0x1800:e8030000", lower-case digits.
    static std::string format(uint32_t address, const std::vector<uint8_t>& bytes);
    // The runs of `value`. Throws UsageError for anything else, and for a run past address
    // 0xFFFFFFFF.
    static std::vector<DataBlock> parse(const std::string& value);
};
