/*
 * Plays a list of reply and input events, each with a fixed nanosecond time, into a stamper and
 * compares the exact text it wrote. The expected lines show the state kept between calls: a reply
 * arms the stamper, the first input after it is written, and further input is dropped until
 * another reply comes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "TimeStamps.h"

namespace {

using sim::TimePoint;
using std::chrono::nanoseconds;

TEST(TimeStamps, StampsEachReplyAndOnlyTheFirstInputAfterIt) {
    enum class Event { Out, In };
    struct Case {
        const char* name;
        std::vector<std::pair<Event, long long>> events;  // what happened, at which nanosecond
        std::string expected;                             // the lines written
    } cases[] = {
        {"input before any reply is not a turnaround", {{Event::In, 5}}, ""},
        {"one exchange", {{Event::Out, 10}, {Event::In, 25}}, "out 10\nin 25\n"},
        {"a frame arriving in pieces counts from its first piece",
         {{Event::Out, 10}, {Event::In, 25}, {Event::In, 30}},
         "out 10\nin 25\n"},
        {"every reply is stamped",
         {{Event::Out, 10}, {Event::Out, 12}, {Event::In, 30}, {Event::Out, 40}, {Event::In, 41}},
         "out 10\nout 12\nin 30\nout 40\nin 41\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream out;
        // A new stamper and stream per case, so neither a waiting reply nor written text carries
        // over.
        sim::TimeStamps stamps(out);
        for (const auto& [event, at] : c.events) {
            const TimePoint when{nanoseconds(at)};
            event == Event::Out ? stamps.replyOut(when) : stamps.hostIn(when);
        }
        EXPECT_EQ(out.str(), c.expected);
    }
}

}  // namespace
