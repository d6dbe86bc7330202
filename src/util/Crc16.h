#pragma once
// A running CRC-16/CCITT-FALSE: a value its user holds, started afresh for each run of bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/Crc16Table.h"

class Crc16 {
public:
    void add(uint8_t byte) { crc = Crc16Table::add(crc, byte); }
    void add(const uint8_t* data, size_t size) { crc = Crc16Table::of(data, size, crc); }
    void add(const std::vector<uint8_t>& bytes) { add(bytes.data(), bytes.size()); }

    uint16_t value() const { return crc; }
    uint8_t low() const { return static_cast<uint8_t>(crc & 0xFF); }
    uint8_t high() const { return static_cast<uint8_t>(crc >> 8); }

    // The checksum of `bytes` alone.
    static uint16_t of(const std::vector<uint8_t>& bytes) {
        Crc16 sum;
        sum.add(bytes);
        return sum.value();
    }

private:
    uint16_t crc = Crc16Table::INITIAL;
};
