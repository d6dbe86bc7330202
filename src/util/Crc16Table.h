#pragma once
// CRC-16/CCITT-FALSE (polynomial 0x1021, from 0xFFFF, most significant bit first) through a
// table of 256 remainders: one look-up a byte where the bitwise form takes eight steps, for
// every frame out and every answer in. Header only, so the table is built by the compiler.

#include <array>
#include <cstddef>
#include <cstdint>

namespace crc16_detail {

constexpr uint16_t POLYNOMIAL = 0x1021;

constexpr uint16_t bitwise(uint16_t crc, uint8_t byte) {
    crc = static_cast<uint16_t>(crc ^ (byte << 8));
    for (int bit = 0; bit < 8; ++bit) {
        crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ POLYNOMIAL : crc << 1);
    }
    return crc;
}

constexpr std::array<uint16_t, 256> makeTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned high = 0; high < table.size(); ++high) {
        table[high] = bitwise(0, static_cast<uint8_t>(high));
    }
    return table;
}

inline constexpr std::array<uint16_t, 256> TABLE = makeTable();

}  // namespace crc16_detail

class Crc16Table {
public:
    static constexpr uint16_t INITIAL = 0xFFFF;

    // The remainder after `byte`, from `crc`, computed bit by bit: the form the table holds.
    static constexpr uint16_t bitwise(uint16_t crc, uint8_t byte) {
        return crc16_detail::bitwise(crc, byte);
    }

    static constexpr uint16_t add(uint16_t crc, uint8_t byte) {
        return static_cast<uint16_t>((crc << 8) ^ crc16_detail::TABLE[((crc >> 8) ^ byte) & 0xFF]);
    }

    // The checksum of `size` bytes at `data`, continuing from `crc`.
    static constexpr uint16_t of(const uint8_t* data, size_t size, uint16_t crc = INITIAL) {
        for (size_t i = 0; i < size; ++i) {
            crc = add(crc, data[i]);
        }
        return crc;
    }
};
