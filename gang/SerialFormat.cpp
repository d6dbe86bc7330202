/*
 * Turns a format text such as "bcd:4" into a kind and a byte count, and turns serial numbers into
 * the bytes of that layout. Parsing fixes both values once, and the range check, the name and the
 * encoding all follow from them. The encoder asks for the largest number first, so its loops never
 * have to cut off high digits or bytes.
 */
#include "SerialFormat.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>

namespace {

// Twenty digits hold every 64-bit number; more would only add leading zeros.
constexpr size_t MAX_DIGITS = 20;

// Gives 10^digits - 1, so 3 digits give 999. Twenty nines would exceed 64 bits, so from 20 digits
// on the limit is the largest 64-bit number instead.
std::uint64_t digitsLargest(size_t digits) {
    if (digits >= MAX_DIGITS) return std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 1;
    for (size_t i = 0; i < digits; ++i) value *= 10;
    return value - 1;
}

std::runtime_error badFormat(const std::string& text) {
    return std::runtime_error(
        "[ERROR_MESSAGE]--serial-format needs le32, be32, le16, be16, "
        "ascii:N (1 to 20 digits) or bcd:N (1 to 10 bytes), not '" +
        text + "'");
}

}  // namespace

SerialFormat SerialFormat::parse(const std::string& text) {
    if (text == "le32") return {Kind::Le32, 4};
    if (text == "be32") return {Kind::Be32, 4};
    if (text == "le16") return {Kind::Le16, 2};
    if (text == "be16") return {Kind::Be16, 2};
    const size_t colon = text.find(':');
    if (colon == std::string::npos) throw badFormat(text);
    const std::string word = text.substr(0, colon);
    const std::string count = text.substr(colon + 1);
    // At most two digits pass, which keeps std::stoul from overflowing or meeting a sign or blank.
    // A leading zero is accepted: "ascii:08" becomes size 8, and name() then gives "ascii:8".
    const bool digits =
        !count.empty() && count.size() <= 2 &&
        std::all_of(count.begin(), count.end(), [](unsigned char c) { return std::isdigit(c); });
    if (!digits) throw badFormat(text);
    const size_t n = std::stoul(count);
    if (word == "ascii" && n >= 1 && n <= MAX_DIGITS) return {Kind::Ascii, n};
    // Each byte packs two digits, so 10 bytes already reach the limit of 20 digits.
    if (word == "bcd" && n >= 1 && n <= MAX_DIGITS / 2) return {Kind::Bcd, n};
    throw badFormat(text);
}

std::uint64_t SerialFormat::largest() const {
    switch (kind_) {
        case Kind::Le32:
        case Kind::Be32:
            return 0xFFFFFFFFu;
        case Kind::Le16:
        case Kind::Be16:
            return 0xFFFFu;
        case Kind::Ascii:
            return digitsLargest(size_);
        case Kind::Bcd:
            return digitsLargest(2 * size_);
    }
    return 0;
}

std::string SerialFormat::name() const {
    switch (kind_) {
        case Kind::Le32:
            return "le32";
        case Kind::Be32:
            return "be32";
        case Kind::Le16:
            return "le16";
        case Kind::Be16:
            return "be16";
        case Kind::Ascii:
            return "ascii:" + std::to_string(size_);
        case Kind::Bcd:
            return "bcd:" + std::to_string(size_);
    }
    return "";
}

std::vector<std::uint8_t> SerialFormat::bytes(std::uint64_t number) const {
    if (number > largest()) {
        throw std::runtime_error("[ERROR_MESSAGE]The serial number " + std::to_string(number) +
                                 " does not fit the format " + name() + " (at most " +
                                 std::to_string(largest()) + ")");
    }
    std::vector<std::uint8_t> out(size_);
    switch (kind_) {
        case Kind::Le32:
        case Kind::Le16:
            for (size_t i = 0; i < size_; ++i)
                out[i] = static_cast<std::uint8_t>(number >> (8 * i));
            break;
        case Kind::Be32:
        case Kind::Be16:
            // Fills from the last byte back: 0x1234 as be16 writes 0x34 at index 1, then 0x12 at
            // index 0.
            for (size_t i = 0; i < size_; ++i)
                out[size_ - 1 - i] = static_cast<std::uint8_t>(number >> (8 * i));
            break;
        case Kind::Ascii:
            // The loop runs over the whole size even once the number is 0, which gives the leading
            // zeros: 42 as ascii:4 becomes "0042".
            for (size_t i = size_; i-- > 0; number /= 10)
                out[i] = static_cast<std::uint8_t>('0' + number % 10);
            break;
        case Kind::Bcd:
            // Takes two decimal digits a round, tens in the high half of the byte: 1234 as bcd:2
            // writes 0x34 last and 0x12 before it.
            for (size_t i = size_; i-- > 0; number /= 100)
                out[i] = static_cast<std::uint8_t>(((number / 10 % 10) << 4) | (number % 10));
            break;
    }
    return out;
}
