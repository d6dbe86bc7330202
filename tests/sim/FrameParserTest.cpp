/*
 * Feeds bytes to the simulator's frame parser at made-up times and checks the units it reports. A
 * unit can come out of feed(), when a byte completes or breaks a frame, or out of tick(), when
 * enough silence has passed. The tests gather from both calls in order, so they see the same
 * sequence as a caller that drives the parser with a clock. No test sleeps: time moves just by the
 * value handed in. encode() is checked against literal frames and also supplies the longest valid
 * input.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "FrameParser.h"

namespace {

using Kind = sim::ReceivedUnit::Kind;
using namespace std::chrono_literals;

// An hour past the zero time point, so it differs from a default-constructed one. Tests express
// their gaps as offsets from it.
const sim::TimePoint T0 = sim::TimePoint{} + 1h;

struct Outcome {
    Kind kind;
    uint8_t ack;
    bool operator==(const Outcome& o) const { return kind == o.kind && ack == o.ack; }
};

// Lets gtest print a failed comparison. The casts matter for `ack`, because a uint8_t would be
// written as a character.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "kind " << static_cast<int>(o.kind) << " ack " << static_cast<int>(o.ack);
}

// Feeds all bytes at one instant, then lets a second pass so every pending unit ends.
std::vector<Outcome> parseAll(sim::FrameParser& parser, const sim::Bytes& bytes) {
    std::vector<Outcome> outcomes;
    for (uint8_t b : bytes) {
        for (const auto& unit : parser.feed(b, T0, true)) {
            outcomes.push_back({unit.kind, unit.ack});
        }
    }
    // One second is longer than both the quiet time and the frame timeout, so whatever is still
    // open is reported here: refused units being discarded and frames cut short.
    for (const auto& unit : parser.tick(T0 + 1s)) {
        outcomes.push_back({unit.kind, unit.ack});
    }
    return outcomes;
}

struct ParseCase {
    const char* name;
    bool family32;  // buffer 261 and the lone 0xFF start-up byte
    sim::Bytes input;
    std::vector<Outcome> expected;
};

// Lengths are sent low byte first, so 0x05 0x01 is 0x0105 = 261, one more than the 16-bit buffer
// holds, and 0x06 0x01 is 262. Such a frame is refused from its three header bytes alone. A wrong
// checksum shows up just after the last byte, which is why BadChecksum cases carry whole frames.
const ParseCase PARSE_CASES[] = {
    {"mass erase",
     false,
     {0x80, 0x01, 0x00,  // header, length 1
      0x15,              // MASS_ERASE
      0x64, 0xA3},       // CRC-16, low byte first
     {{Kind::Frame, 0x00}}},
    {"checksum wrong", false, {0x80, 0x01, 0x00, 0x15, 0x64, 0xA4}, {{Kind::BadChecksum, 0x52}}},
    {"checksum bytes swapped",
     false,
     {0x80, 0x01, 0x00, 0x15, 0xA3, 0x64},
     {{Kind::BadChecksum, 0x52}}},
    {"header byte wrong, rest discarded",
     false,
     {0x81, 0x01, 0x00, 0x15, 0x64, 0xA3},
     {{Kind::Refused, 0x51}}},
    {"length zero", false, {0x80, 0x00, 0x00, 0xFF, 0xFF}, {{Kind::Refused, 0x53}}},
    {"length 261 over the 16-bit buffer", false, {0x80, 0x05, 0x01}, {{Kind::Refused, 0x54}}},
    {"length 262 over the 32-bit buffer", true, {0x80, 0x06, 0x01}, {{Kind::Refused, 0x54}}},
    {"lone 0xFF, 16-bit: a bad header", false, {0xFF}, {{Kind::Refused, 0x51}}},
    {"lone 0xFF, 32-bit: start-up byte", true, {0xFF}, {{Kind::StartupByte, 0x00}}},
    {"start-up byte, then a frame",
     true,
     {0xFF,                                 // start-up probe
      0x80, 0x01, 0x00, 0x15, 0x64, 0xA3},  // MASS_ERASE
     {{Kind::StartupByte, 0x00}, {Kind::Frame, 0x00}}},
    {"0xFF inside a frame is data",
     true,
     {0x80, 0x02, 0x00, 0x15, 0xFF, 0x00, 0x00},  // checksum deliberately wrong
     {{Kind::BadChecksum, 0x52}}},
    {"frame cut short", false, {0x80, 0x01, 0x00, 0x15}, {{Kind::Incomplete, 0x00}}},
    {"two frames back to back",
     false,
     {0x80, 0x01, 0x00, 0x15, 0x64, 0xA3, 0x80, 0x01, 0x00, 0x19, 0xE8, 0x62},
     {{Kind::Frame, 0x00}, {Kind::Frame, 0x00}}},
};

TEST(FrameParser, RefusesBadFramesWithTheirAcknowledgement) {
    for (const ParseCase& c : PARSE_CASES) {
        SCOPED_TRACE(c.name);
        sim::FrameParser parser(c.family32 ? 261 : 260, c.family32);
        EXPECT_EQ(parseAll(parser, c.input), c.expected);
        // Nothing may stay pending after the final tick, or the next bytes on the line would be
        // read as part of the old unit.
        EXPECT_TRUE(parser.idle());
    }
}

TEST(FrameParser, LargestPayloadFitsTheBuffer) {
    sim::FrameParser parser(260, false);
    // A payload of exactly 260 bytes is the limit and still passes; the table above covers 261,
    // the first length refused.
    const sim::Bytes frame = sim::FrameParser::encode(sim::Bytes(260, 0x10));
    EXPECT_EQ(parseAll(parser, frame), (std::vector<Outcome>{{Kind::Frame, 0x00}}));
}

TEST(FrameParser, UnitKeepsEveryByteTaken) {
    sim::FrameParser parser(260, false);
    std::vector<sim::ReceivedUnit> units;
    for (uint8_t b : sim::Bytes{0x80, 0x02, 0x00, 0x52, 0x06, 0x14, 0x15}) {
        for (auto& u : parser.feed(b, T0, true)) {
            units.push_back(u);
        }
    }
    ASSERT_EQ(units.size(), 1u);
    // The unit keeps all seven bytes as received, while payload() leaves out the three header
    // bytes and the two checksum bytes.
    EXPECT_EQ(units[0].bytes, (sim::Bytes{0x80, 0x02, 0x00, 0x52, 0x06, 0x14, 0x15}));
    EXPECT_EQ(units[0].payload(), (sim::Bytes{0x52, 0x06}));
}

TEST(FrameParser, DiscardLastsUntilTheLineIsQuiet) {
    sim::FrameParser parser(260, false);
    const sim::Bytes good{0x80, 0x01, 0x00, 0x15, 0x64, 0xA3};
    EXPECT_TRUE(parser.feed(0x00, T0, true).empty());
    // Bytes closer together than the quiet time are still swallowed.
    for (uint8_t b : good) {
        EXPECT_TRUE(parser.feed(b, T0 + 10ms, true).empty());
    }
    // The last byte came at 10 ms, so at 29 ms the line has been quiet for 19 ms and the discard
    // goes on. At 30 ms the 20 ms are full and the refused unit is reported.
    EXPECT_TRUE(parser.tick(T0 + 29ms).empty());
    const auto refused = parser.tick(T0 + 30ms);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].kind, Kind::Refused);
    // The unit holds the bad header byte and also the six swallowed bytes, even though those alone
    // would form a valid frame.
    EXPECT_EQ(refused[0].bytes.size(), 1u + good.size());

    // After the quiet time the next frame is read normally.
    std::vector<sim::ReceivedUnit> units;
    for (uint8_t b : good) {
        for (auto& u : parser.feed(b, T0 + 60ms, true)) {
            units.push_back(u);
        }
    }
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].kind, Kind::Frame);
}

TEST(FrameParser, GapWithinAFrame) {
    struct GapCase {
        std::chrono::milliseconds gap;
        std::vector<Kind> expected;
    } cases[] = {
        {99ms, {Kind::Frame}},
        // Abandoned; the bytes after the gap are then no frame start.
        {100ms, {Kind::Incomplete, Kind::Refused}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gap.count());
        sim::FrameParser parser(260, false);
        std::vector<Kind> kinds;
        const sim::Bytes frame{0x80, 0x01, 0x00, 0x15, 0x64, 0xA3};
        for (size_t i = 0; i < frame.size(); ++i) {
            // The header's three bytes come at T0 and the rest after the gap. No tick runs in
            // between, so feed() itself has to notice that 100 ms have passed. It then gives up
            // the old frame and takes 0x15 as a new start, which is refused as a header.
            for (auto& u : parser.feed(frame[i], i < 3 ? T0 : T0 + c.gap, true)) {
                kinds.push_back(u.kind);
            }
        }
        for (auto& u : parser.tick(T0 + 1s)) {
            kinds.push_back(u.kind);
        }
        EXPECT_EQ(kinds, c.expected);
    }
}

// The third argument of feed() tells whether the byte was understood. It is false for the leading
// 0x80 and true for the rest, yet a frame that is otherwise valid ends as Garbled, and not before
// the line has gone quiet.
TEST(FrameParser, NotUnderstoodStartMakesTheUnitNoise) {
    sim::FrameParser parser(260, true);
    for (uint8_t b : sim::Bytes{0x80, 0x01, 0x00, 0x15, 0x64, 0xA3}) {
        // Only the first byte's verdict counts.
        EXPECT_TRUE(parser.feed(b, T0, b != 0x80).empty());
    }
    const auto units = parser.tick(T0 + sim::FrameParser::RESYNC_IDLE_MS);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].kind, Kind::Garbled);
}

// The deadline tells the caller when to tick next. An idle parser has none, an open frame ends
// with the frame timeout, and a refused unit ends with the quiet time.
TEST(FrameParser, DeadlineFollowsTheState) {
    sim::FrameParser parser(260, false);
    EXPECT_FALSE(parser.deadline());
    parser.feed(0x80, T0, true);
    EXPECT_EQ(parser.deadline(), T0 + sim::FrameParser::FRAME_TIMEOUT_MS);
    sim::FrameParser refusing(260, false);
    refusing.feed(0x42, T0, true);
    EXPECT_EQ(refusing.deadline(), T0 + sim::FrameParser::RESYNC_IDLE_MS);
}

TEST(FrameParser, EncodeWrapsPayload) {
    struct EncodeCase {
        sim::Bytes payload;
        sim::Bytes frame;
    } cases[] = {
        {{0x15}, {0x80, 0x01, 0x00, 0x15, 0x64, 0xA3}},              // MASS_ERASE
        {{0x19}, {0x80, 0x01, 0x00, 0x19, 0xE8, 0x62}},              // TX_BSL_VERSION
        {{0x3B, 0x00}, {0x80, 0x02, 0x00, 0x3B, 0x00, 0x60, 0xC4}},  // status answer "ok"
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sim::FrameParser::encode(c.payload), c.frame);
    }
    // encode() does not apply the receive buffer's limit, so a payload of 300 bytes is framed as
    // well and shows the length's high byte in use.
    const sim::Bytes big = sim::FrameParser::encode(sim::Bytes(300, 0));
    EXPECT_EQ(big[1], 0x2C);  // 300 = 0x012C, low byte first
    EXPECT_EQ(big[2], 0x01);
}

}  // namespace
