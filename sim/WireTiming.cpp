#include "WireTiming.h"

#include <algorithm>

namespace sim {

std::chrono::nanoseconds WireTiming::byteTime(uint32_t rate) const {
    if (!enabled_ || rate == 0) {
        return std::chrono::nanoseconds(0);
    }
    return std::chrono::nanoseconds(static_cast<int64_t>(bitsPerByte_) * 1000000000LL / rate);
}

TimePoint WireTiming::received(TimePoint arrival, uint32_t rate) {
    inputFree_ = std::max(arrival, inputFree_) + byteTime(rate);
    return inputFree_;
}

TimePoint WireTiming::transmitted(TimePoint earliest, uint32_t rate) {
    outputFree_ = std::max(earliest, outputFree_) + byteTime(rate);
    return outputFree_;
}

}  // namespace sim
