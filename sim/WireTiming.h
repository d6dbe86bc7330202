#pragma once

#include <chrono>
#include <cstdint>

#include "SimClock.h"

namespace sim {

// When bytes would be complete on a real wire: each byte takes 10 bit times (11 with parity).
// Disabled, bytes are available at once and only keep their order.
class WireTiming {
public:
    WireTiming(bool enabled, bool parity) : enabled(enabled), bitsPerByte(parity ? 11 : 10) {}

    // Time one byte occupies the line; zero when disabled or the rate is unknown.
    std::chrono::nanoseconds byteTime(uint32_t rate) const;

    // A byte from the host that reached the terminal at `arrival`: when its stop bit has passed.
    // Consecutive bytes queue up behind each other, as on a wire.
    TimePoint received(TimePoint arrival, uint32_t rate);

    // A byte for the host that may start no earlier than `earliest`: when it is fully sent.
    TimePoint transmitted(TimePoint earliest, uint32_t rate);

    // Bytes scheduled but not yet sent were thrown away: the line is free from `now` on.
    void abandonOutput(TimePoint now) { outputFree = now; }

private:
    bool enabled;
    unsigned bitsPerByte;
    TimePoint inputFree{};   // end of the last byte received
    TimePoint outputFree{};  // end of the last byte sent
};

}  // namespace sim
