/*
 * Keeps one line-free time per direction and moves it on by one byte time for each byte, so bytes
 * queue behind each other.
 */
#include "WireTiming.h"

#include <algorithm>

namespace sim {

std::chrono::nanoseconds WireTiming::byteTime(uint32_t rate) const {
    if (!enabled || rate == 0) {
        return std::chrono::nanoseconds(0);
    }
    // 10 bits at 9600: 10000000000 / 9600 = 1041666 ns, rounded down.
    return std::chrono::nanoseconds(static_cast<int64_t>(bitsPerByte) * 1000000000LL / rate);
}

TimePoint WireTiming::received(TimePoint arrival, uint32_t rate) {
    inputFree = std::max(arrival, inputFree) + byteTime(rate);
    return inputFree;
}

TimePoint WireTiming::transmitted(TimePoint earliest, uint32_t rate) {
    outputFree = std::max(earliest, outputFree) + byteTime(rate);
    return outputFree;
}

}  // namespace sim
