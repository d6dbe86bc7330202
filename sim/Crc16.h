#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

// CRC-16/CCITT-FALSE: polynomial 0x1021, start 0xFFFF, most significant bit first, no final xor.
class Crc16 {
public:
    void add(uint8_t byte);
    void add(const uint8_t* data, size_t size);
    uint16_t value() const { return remainder; }

    static uint16_t of(const uint8_t* data, size_t size);
    static uint16_t of(const std::vector<uint8_t>& bytes);

private:
    static constexpr uint16_t INITIAL = 0xFFFF;
    static constexpr uint16_t POLYNOMIAL = 0x1021;
    uint16_t remainder = INITIAL;
};

}  // namespace sim
