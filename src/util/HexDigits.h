#pragma once
// Hexadecimal digits decoded through a table: readers of image lines decode every byte of
// every record, and a table look-up is a fraction of a parse call. Header only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace hex_digits {

constexpr uint8_t NOT_A_DIGIT = 0xFF;

constexpr std::array<uint8_t, 256> makeTable() {
    std::array<uint8_t, 256> table{};
    for (auto& value : table) {
        value = NOT_A_DIGIT;
    }
    for (int c = '0'; c <= '9'; ++c) {
        table[c] = static_cast<uint8_t>(c - '0');
    }
    for (int c = 'A'; c <= 'F'; ++c) {
        table[c] = static_cast<uint8_t>(c - 'A' + 10);
        table[c + ('a' - 'A')] = static_cast<uint8_t>(c - 'A' + 10);
    }
    return table;
}

inline constexpr std::array<uint8_t, 256> TABLE = makeTable();

// The digit's value, or NOT_A_DIGIT.
constexpr uint8_t value(char c) { return TABLE[static_cast<unsigned char>(c)]; }

// Two digits at `text` as one byte into `byte`; false (and `byte` untouched) when either
// is not a hexadecimal digit.
constexpr bool pair(const char* text, uint8_t& byte) {
    const uint8_t high = value(text[0]);
    const uint8_t low = value(text[1]);
    if ((high | low) & 0xF0) {
        return false;
    }
    byte = static_cast<uint8_t>((high << 4) | low);
    return true;
}

// Digits of each nibble value, for writers.
inline constexpr char UPPER[] = "0123456789ABCDEF";
inline constexpr char LOWER[] = "0123456789abcdef";

// "0x" and the value's lower-case digits without leading zeros, as messages give addresses.
inline std::string prefixed(uint64_t value) {
    char digits[16];
    size_t count = 0;
    do {
        digits[count++] = LOWER[value & 0xF];
        value >>= 4;
    } while (value != 0);
    std::string text = "0x";
    while (count > 0) text += digits[--count];
    return text;
}

}  // namespace hex_digits
