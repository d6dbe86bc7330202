#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How a unit's serial number is laid out in the target's memory: a little- or big-endian
// word, zero-padded decimal digits, or packed decimal (two digits a byte, most significant
// first).
class SerialFormat {
public:
    enum class Kind { Le32, Be32, Le16, Be16, Ascii, Bcd };

    // le32 (the default), be32, le16, be16, ascii:N or bcd:N. Throws std::runtime_error with
    // the user's message for any other text.
    static SerialFormat parse(const std::string& text);
    SerialFormat() = default;

    Kind kind() const { return kind_; }
    // Bytes the number takes in memory.
    size_t size() const { return size_; }
    // The highest number the format holds.
    std::uint64_t largest() const;
    // The number's bytes in memory order. Throws std::runtime_error with the user's message
    // when the number does not fit.
    std::vector<std::uint8_t> bytes(std::uint64_t number) const;
    // As given to parse.
    std::string name() const;

private:
    SerialFormat(Kind kind, size_t size) : kind_(kind), size_(size) {}

    Kind kind_ = Kind::Le32;
    size_t size_ = 4;
};
