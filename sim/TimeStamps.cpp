/*
 * Writes reply and input times as text lines. The pending flag links the two calls: replyOut sets
 * it, and hostIn writes only while it is set, then clears it.
 */
#include "TimeStamps.h"

#include <chrono>
#include <ostream>

namespace sim {

namespace {

long long nanosecondsOf(TimePoint at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

void TimeStamps::replyOut(TimePoint at) {
    if (out) {
        *out << "out " << nanosecondsOf(at) << '\n';
        replyPending = true;
    }
}

void TimeStamps::hostIn(TimePoint at) {
    if (out && replyPending) {
        *out << "in " << nanosecondsOf(at) << '\n';
        replyPending = false;
    }
}

}  // namespace sim
