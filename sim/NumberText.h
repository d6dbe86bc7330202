#pragma once
// Reading unsigned numbers from option and fault texts.

#include <cstdint>
#include <string>

namespace sim {

enum class NumberStatus { Ok, NotANumber, OutOfRange };

// The whole text as an unsigned number; base 16 also takes an optional 0x prefix.
// At most `maxDigits` digits, so no value can overflow before it is compared with `max`.
NumberStatus readNumber(const std::string& text, int base, uint64_t max, size_t maxDigits,
                        uint64_t& value);

}  // namespace sim
