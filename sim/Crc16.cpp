#include "Crc16.h"

namespace sim {

void Crc16::add(uint8_t byte) {
    // Bit by bit on purpose: a different formulation from the program's, so a shared mistake is
    // unlikely.
    remainder ^= static_cast<uint16_t>(byte) << 8;
    for (int bit = 0; bit < 8; ++bit) {
        const bool top = (remainder & 0x8000) != 0;
        remainder = static_cast<uint16_t>(remainder << 1);
        if (top) {
            remainder ^= POLYNOMIAL;
        }
    }
}

void Crc16::add(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        add(data[i]);
    }
}

uint16_t Crc16::of(const uint8_t* data, size_t size) {
    Crc16 crc;
    crc.add(data, size);
    return crc.value();
}

uint16_t Crc16::of(const std::vector<uint8_t>& bytes) { return of(bytes.data(), bytes.size()); }

}  // namespace sim
