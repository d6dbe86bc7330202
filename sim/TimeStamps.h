#pragma once

#include <iosfwd>

#include "SimClock.h"

namespace sim {

// Writes when replies left and input came, so the host's own time between them can be
// measured from outside. One line per event, nanoseconds of the monotonic clock:
//   out NS   the last byte of a reply was handed to the terminal
//   in NS    the first input after it arrived
// Lines are not flushed one by one: writing them must not slow the exchange it measures.
class TimeStamps {
public:
    TimeStamps() = default;  // stamps nothing
    explicit TimeStamps(std::ostream& out) : out(&out) {}

    void replyOut(TimePoint at);
    // Only the first input after a reply is stamped.
    void hostIn(TimePoint at);

private:
    std::ostream* out = nullptr;
    bool replyPending = false;  // a reply went out and no input came since
};

}  // namespace sim
