// Progress line: its text, how often it is drawn, and clearing it for other output.

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream/ProgressLine.h"

namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

TEST(ProgressLineTest, Format) {
    struct Case {
        std::string what;
        uint64_t done;
        uint64_t total;
        double seconds;
        std::string text;
    };
    const std::vector<Case> cases = {
        // 2 kB/s leaves 8192 bytes for 4 s
        {"Writing a.hex", 2048, 10240, 1.0,
         "Writing a.hex 2048/10240 bytes  20%  2.0 kB/s  4 s left"},
        // no time passed yet: no rate and no estimate, never a division by zero
        {"Writing a.hex", 0, 1000, 0.0, "Writing a.hex 0/1000 bytes  0%  -- kB/s  -- s left"},
        {"Reading", 0, 1000, 1.5, "Reading 0/1000 bytes  0%  0.0 kB/s  -- s left"},
        {"Reading", 1000, 1000, 2.0, "Reading 1000/1000 bytes  100%  0.5 kB/s  0 s left"},
        {"Reading", 0, 0, 0.0, "Reading 0/0 bytes  100%  -- kB/s  -- s left"},
        // the percentage is cut, not rounded up to 100 before the end
        {"Reading", 999, 1000, 1.0, "Reading 999/1000 bytes  99%  1.0 kB/s  0 s left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ProgressLine::format(c.what, c.done, c.total, c.seconds), c.text);
    }
}

class ProgressLineClockTest : public ::testing::Test {
protected:
    ProgressLine line(bool enabled) {
        return ProgressLine(out, enabled, [this] { return now; });
    }
    void at(int ms) { now = TimePoint(milliseconds(ms)); }
    static std::string drawing(uint64_t done, uint64_t total, double seconds) {
        return "\r" + ProgressLine::format("W", done, total, seconds) + "\e[K";
    }

    std::ostringstream out;
    TimePoint now{};
};

TEST_F(ProgressLineClockTest, RedrawnAtMostEveryIntervalAndAtTheTotal) {
    ProgressLine progress = line(true);
    at(0);
    progress.start("W", 1000);
    EXPECT_EQ(out.str(), "");  // nothing before the first update
    progress.update(100);      // the first update draws at once
    at(150);
    progress.update(200);  // too soon
    at(199);
    progress.update(300);  // still too soon
    at(200);
    progress.update(400);  // 200 ms after the last drawing
    at(250);
    progress.update(1000);  // the total is always shown
    EXPECT_EQ(out.str(),
              drawing(100, 1000, 0.0) + drawing(400, 1000, 0.2) + drawing(1000, 1000, 0.25));
    out.str("");
    progress.end();
    EXPECT_EQ(out.str(), "\r\e[K");
    EXPECT_FALSE(progress.isActive());
    progress.update(1000);  // ended: no more drawing
    EXPECT_EQ(out.str(), "\r\e[K");
}

TEST_F(ProgressLineClockTest, ClearErasesOnlyADrawnLine) {
    ProgressLine progress = line(true);
    at(0);
    progress.clear();  // nothing drawn yet
    progress.start("W", 10);
    progress.clear();
    EXPECT_EQ(out.str(), "");
    progress.update(5);
    out.str("");
    progress.clear();
    progress.clear();
    EXPECT_EQ(out.str(), "\r\e[K");
    EXPECT_TRUE(progress.isActive());
    out.str("");
    at(300);
    progress.update(6);  // drawn again after the clearing
    progress.end();
    EXPECT_EQ(out.str(), drawing(6, 10, 0.3) + "\r\e[K");
}

TEST_F(ProgressLineClockTest, DisabledLineWritesNothing) {
    ProgressLine progress = line(false);
    progress.start("W", 10);
    progress.update(5);
    progress.update(10);
    progress.clear();
    progress.end();
    EXPECT_FALSE(progress.isActive());
    EXPECT_EQ(out.str(), "");
}

}  // namespace
