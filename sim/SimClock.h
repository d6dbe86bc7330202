#pragma once

#include <chrono>

namespace sim {

// Monotonic time, so line timing and time-outs survive changes of the wall clock.
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

}  // namespace sim
