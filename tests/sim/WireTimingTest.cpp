/*
 * Checks when bytes finish on a simulated serial line, using fixed times instead of a real clock.
 * A byte starts at its own time or when the previous one in that direction ends, whichever is
 * later, and takes the byte time of the given rate. Each direction keeps its own state, so the
 * order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "WireTiming.h"

namespace {

using namespace std::chrono_literals;
const sim::TimePoint T0 = sim::TimePoint{} + 1h;

// Fractions of a nanosecond are cut off: 10 bits at 9600 are 1041666.67 ns, expected as 1041666.
TEST(WireTiming, ByteTime) {
    struct TimeCase {
        bool enabled;
        bool parity;
        uint32_t rate;
        std::chrono::nanoseconds expected;
    } cases[] = {
        {true, false, 9600, 1041666ns},                         // 10 bits
        {true, true, 9600, 1145833ns},                          // 11 bits
        {true, false, 115200, 86805ns}, {true, false, 0, 0ns},  // rate unknown
        {false, false, 9600, 0ns},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(sim::WireTiming(c.enabled, c.parity).byteTime(c.rate), c.expected);
    }
}

TEST(WireTiming, BytesQueueBehindEachOther) {
    sim::WireTiming timing(true, false);
    const auto byte = timing.byteTime(100000);  // 100 us
    EXPECT_EQ(timing.received(T0, 100000), T0 + byte);
    EXPECT_EQ(timing.received(T0, 100000), T0 + 2 * byte);  // arrived together: one after the other
    EXPECT_EQ(timing.received(T0 + 1s, 100000), T0 + 1s + byte);  // line was idle meanwhile

    // The output clock is independent of the input clock.
    EXPECT_EQ(timing.transmitted(T0, 100000), T0 + byte);
    EXPECT_EQ(timing.transmitted(T0 + 10ms, 100000), T0 + 10ms + byte);
    // Asked for at T0, but the previous byte ends at T0 + 10ms + byte, so this one ends a byte
    // time later.
    EXPECT_EQ(timing.transmitted(T0, 100000), T0 + 10ms + 2 * byte);
}

TEST(WireTiming, DisabledKeepsOnlyTheOrder) {
    sim::WireTiming timing(false, false);
    EXPECT_EQ(timing.received(T0, 9600), T0);
    EXPECT_EQ(timing.transmitted(T0 + 5ms, 9600), T0 + 5ms);
    EXPECT_EQ(timing.transmitted(T0, 9600), T0 + 5ms);  // never before an earlier byte
}

TEST(WireTiming, AbandonedOutputFreesTheLine) {
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        sim::WireTiming timing(enabled, false);
        timing.transmitted(T0 + 200ms, 9600);  // a held-back answer, then thrown away
        timing.abandonOutput(T0 + 1ms);
        // Without the abandoning, this byte would queue behind the one set for T0 + 200ms. When
        // disabled, the byte time is zero and T0 + 1ms remains.
        EXPECT_EQ(timing.transmitted(T0 + 1ms, 9600), T0 + 1ms + timing.byteTime(9600));
    }
}

}  // namespace
