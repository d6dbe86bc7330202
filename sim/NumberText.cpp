/*
 * Turns a short digit string into an unsigned value and tells malformed text apart from a number
 * above the caller's limit. The output parameter is written only on success.
 */
#include "NumberText.h"

namespace sim {

NumberStatus readNumber(const std::string& text, int base, uint64_t max, size_t maxDigits,
                        uint64_t& value) {
    std::string digits = text;
    // A bare 0x keeps its prefix and then fails below, as x is no digit.
    if (base == 16 && digits.size() > 2 && digits[0] == '0' &&
        (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
    }
    if (digits.empty() || digits.size() > maxDigits) {
        return NumberStatus::NotANumber;
    }
    uint64_t result = 0;
    for (char c : digits) {
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        }
        if (digit < 0) {
            return NumberStatus::NotANumber;
        }
        // In base 16, 1F goes from 1 to 1 * 16 + 15 = 31.
        result = result * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    if (result > max) {
        return NumberStatus::OutOfRange;
    }
    value = result;
    return NumberStatus::Ok;
}

}  // namespace sim
