/*
 * Feeds bytes to a sim::Session and compares the replies, using a clock that the tests move by
 * hand, so no terminal is opened and no real time passes. A test calls start() first, which builds
 * the memory, loader, fault plan, recorder and session. It then uses exchange() to get the replies
 * with their delays, or sent() to get just the joined bytes. Adopted rate, fault counters and
 * memory contents carry over from one exchange to the next, so the order of calls within a test
 * matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Session.h"

namespace {

using namespace std::chrono_literals;
using sim::Bytes;
using sim::Family;

// One hour past the clock's zero, so a default-constructed TimePoint lies well in the past.
const sim::TimePoint T0 = sim::TimePoint{} + 1h;

// Layout of these frames: 0x80, the payload length with its low byte first, the payload, then two
// checksum bytes. They are spelled out in full, so an error in FrameParser::encode cannot hide in
// them.
const Bytes MASS_ERASE{0x80, 0x01, 0x00, 0x15, 0x64, 0xA3};
const Bytes VERSION{0x80, 0x01, 0x00, 0x19, 0xE8, 0x62};
const Bytes SET_PC{0x80, 0x04, 0x00, 0x17, 0x00, 0x44, 0x00, 0x42, 0x0F};  // A0 A1 A2 = 00 44 00
const Bytes OK_ANSWER{0x80, 0x02, 0x00, 0x3B, 0x00, 0x60, 0xC4};           // status 0x00

Bytes frameOf(const Bytes& payload) { return sim::FrameParser::encode(payload); }

Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

class SessionTest : public ::testing::Test {
protected:
    // Builds from the memory upwards, because each constructor is handed objects made before it.
    // Calling it again gives a fresh session with blank memory and fault counters, but the clock
    // runs on and the text in record is kept.
    void start(Family family, std::optional<uint32_t> rate = std::nullopt,
               const std::vector<std::string>& faultSpecs = {}) {
        std::vector<sim::FaultRule> rules;
        for (const auto& spec : faultSpecs) {
            rules.push_back(sim::FaultRule::parse(spec));
        }
        memory.emplace(sim::MemoryKind::Flash);
        loader.emplace(sim::LoaderConfig{family, {0xAA}, {}}, *memory);
        faults.emplace(std::move(rules));
        recorder.emplace(record);
        session.emplace(family, *loader, *faults, *recorder, rate);
    }

    // Sends bytes at one instant, lets every time-out pass, returns the output in order.
    std::vector<sim::Outgoing> exchange(const Bytes& bytes, uint32_t rate = 9600) {
        // Delays are returned as data and not waited for: a reply with a delay of 2500 ms is in
        // the result although the clock moves by just 1 s.
        std::vector<sim::Outgoing> out;
        for (uint8_t b : bytes) {
            for (auto& o : session->receive(b, now, rate)) {
                out.push_back(o);
            }
        }
        // The jump ends a frame that stopped halfway, so its bytes cannot run into those of the
        // next exchange.
        now += 1s;
        for (auto& o : session->tick(now)) {
            out.push_back(o);
        }
        return out;
    }

    // Joining loses the delays and the borders between replies. Tests that care about either use
    // exchange().
    Bytes sent(const Bytes& bytes, uint32_t rate = 9600) {
        Bytes all;
        for (const auto& o : exchange(bytes, rate)) {
            all.insert(all.end(), o.bytes.begin(), o.bytes.end());
        }
        return all;
    }

    // Members are destroyed in reverse order, so the session goes first and this stream last. Keep
    // each one declared after those it is built from.
    std::ostringstream record;
    sim::TimePoint now = T0;
    std::optional<sim::Memory> memory;
    std::optional<sim::Loader> loader;
    std::optional<sim::FaultPlan> faults;
    std::optional<sim::Recorder> recorder;
    std::optional<sim::Session> session;
};

TEST_F(SessionTest, AnswersAcknowledgementThenFrame) {
    start(Family::Bits16);
    const auto out = exchange(MASS_ERASE);
    // The acknowledgement and the answer frame are separate replies, which lets each carry its own
    // delay.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].bytes, Bytes{0x00});
    EXPECT_EQ(out[1].bytes, OK_ANSWER);
    EXPECT_EQ(sent(SET_PC), Bytes{0x00});  // acknowledgement only
    EXPECT_EQ(sent({0x80, 0x01, 0x00, 0x15, 0x00, 0x00}), Bytes{0x52});
}

// The same byte 0xFF is a start-up probe for one family and an error, answered with 0x51, for the
// other.
TEST_F(SessionTest, StartupByteOnlyForFamily32) {
    start(Family::Bits32);
    EXPECT_EQ(sent({0xFF}), Bytes{0x00});
    start(Family::Bits16);
    EXPECT_EQ(sent({0xFF}), Bytes{0x51});
}

// The rows share one session, so their order counts. The tolerance is 3 % of 9600, which is 288,
// giving 9312 to 9888 with both ends included. The reference must stay at the adopted 9600: had
// 9601 replaced it, the upper limit would be 9889.03 and the row with 9889 would be heard.
TEST_F(SessionTest, AdoptsTheFirstRateAndIgnoresOthers) {
    struct RateCase {
        uint32_t rate;
        bool heard;
    } cases[] = {
        {9600, true},   // first frame: adopted
        {9601, true},   // the program's first setting, well inside the tolerance
        {9888, true},   // +3 %
        {9889, false},  // just beyond
        {9312, true},   // -3 %
        {9311, false}, {19200, false}, {0, true},  // rate unknown: not judged
    };
    start(Family::Bits16);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(sent(MASS_ERASE, c.rate), c.heard ? concat({0x00}, OK_ANSWER) : Bytes{});
    }
    EXPECT_EQ(session->expectedRate(), 9600u);
}

// With a given rate nothing is adopted, not even from the first byte. Payload 52 06 switches to
// 115200, but its own acknowledgement still belongs to the exchange at 9600. The unknown setting
// 52 09 is refused with 0x56 and leaves the rate alone.
TEST_F(SessionTest, GivenRateAndChangeBaudRate) {
    start(Family::Bits32, 9600);
    EXPECT_EQ(sent({0xFF}, 115200), Bytes{});  // start-up byte at the wrong rate is not heard
    EXPECT_EQ(sent({0xFF}, 9600), Bytes{0x00});
    EXPECT_EQ(sent(frameOf({0x52, 0x06}), 9600), Bytes{0x00});
    EXPECT_EQ(sent(MASS_ERASE, 9600), Bytes{});
    EXPECT_EQ(sent(MASS_ERASE, 115200), concat({0x00}, OK_ANSWER));
    EXPECT_EQ(sent(frameOf({0x52, 0x09}), 115200), Bytes{0x56});
    EXPECT_EQ(session->expectedRate(), 115200u);

    // A restarted loader listens at its start-up rate again.
    EXPECT_EQ(sent(frameOf({0x25}), 115200), Bytes{0x00});
    EXPECT_EQ(sent(MASS_ERASE, 9600), concat({0x00}, OK_ANSWER));
}

// The restart forgets both the adopted 9600 and the changed 115200, so the next frame may set any
// rate, here 57600. The first two replies are ignored because just their effect on the rate
// matters.
TEST_F(SessionTest, RebootWithoutGivenRateAdoptsAnew) {
    start(Family::Bits16);
    sent(frameOf({0x52, 0x06}), 9600);
    sent(frameOf({0x25}), 115200);
    EXPECT_EQ(sent(MASS_ERASE, 57600), concat({0x00}, OK_ANSWER));
    EXPECT_EQ(session->expectedRate(), 57600u);
}

// noack, ack and status step in before the command runs, so memory stays as it was. The others let
// it run and change just what is sent afterwards: badcrc inverts both checksum bytes (60 C4
// becomes 9F 3B), garbage replaces the header, short keeps three of seven bytes, and longlen
// claims a length of FF FF. The last row's rule waits for a second frame and must not touch the
// first.
TEST_F(SessionTest, FaultActions) {
    struct FaultCase {
        const char* fault;
        Bytes output;   // everything sent for MASS_ERASE
        bool executed;  // whether memory was erased
    } cases[] = {
        {"frame=1:noack", {}, false},
        {"frame=1:ack=0x52", {0x52}, false},
        {"frame=1:status=0x04", {0x00, 0x80, 0x02, 0x00, 0x3B, 0x04, 0xE4, 0x84}, false},
        {"frame=1:drop", {0x00}, true},
        {"frame=1:badcrc", {0x00, 0x80, 0x02, 0x00, 0x3B, 0x00, 0x9F, 0x3B}, true},
        {"frame=1:garbage", {0x00, 0x55, 0x02, 0x00, 0x3B, 0x00, 0x60, 0xC4}, true},
        {"frame=1:short", {0x00, 0x80, 0x02, 0x00}, true},
        {"frame=1:longlen", {0x00, 0x80, 0xFF, 0xFF, 0x3B, 0x00, 0x60, 0xC4}, true},
        {"frame=1:delay=250", concat({0x00}, OK_ANSWER), true},
        {"frame=2:noack", concat({0x00}, OK_ANSWER), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        start(Family::Bits16, std::nullopt, {c.fault});
        // A marker that differs from the erased value 0xFF, so reading it back tells whether the
        // erase took place.
        memory->store(0x4400, {0x00});
        EXPECT_EQ(sent(MASS_ERASE), c.output);
        EXPECT_EQ(memory->at(0x4400), c.executed ? 0xFF : 0x00);
    }
}

TEST_F(SessionTest, DelayHoldsBackTheAnswerOrTheLoneAcknowledgement) {
    start(Family::Bits16, std::nullopt, {"cmd=0x15:delay=250", "cmd=0x17:delay=40"});
    auto out = exchange(MASS_ERASE);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].delay, 0ms);
    EXPECT_EQ(out[1].delay, 250ms);
    out = exchange(SET_PC);
    // SET_PC has no answer frame, so the delay has to fall on the acknowledgement.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].delay, 40ms);
}

TEST_F(SessionTest, StallHoldsBackTheAcknowledgementAndEverythingBehindIt) {
    struct Case {
        const char* fault;
        Bytes frame;                                    // what the host sends
        std::vector<std::chrono::milliseconds> delays;  // of each reply, acknowledgement first
    } cases[] = {
        {"cmd=0x15:stall=2500", MASS_ERASE, {2500ms, 2500ms}},
        {"cmd=0x17:stall=2500", SET_PC, {2500ms}},  // the acknowledgement alone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // Both rules can apply to the same frame. For MASS_ERASE the acknowledgement is held for
        // 2500 ms and the answer for 2500 + 100 = 2600 ms; SET_PC does not match the second rule.
        start(Family::Bits16, std::nullopt, {c.fault, "cmd=0x15:delay=100"});
        const auto out = exchange(c.frame);
        ASSERT_EQ(out.size(), c.delays.size());
        for (size_t i = 0; i < out.size(); ++i) {
            SCOPED_TRACE(i);
            // The delay of the answer frame adds to the stall.
            const bool answerFrame = i == 1;
            EXPECT_EQ(out[i].delay, c.delays[i] + (answerFrame ? 100ms : 0ms));
        }
    }
    // A refusal is stalled too.
    start(Family::Bits16, std::nullopt, {"cmd=0x15:ack=0x52", "cmd=0x15:stall=300"});
    // The two rules combine: one turns the reply into 0x52, the other holds it back.
    const auto refused = exchange(MASS_ERASE);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].bytes, Bytes{0x52});
    EXPECT_EQ(refused[0].delay, 300ms);
}

TEST_F(SessionTest, FaultTriggersCountFramesAndOccurrences) {
    // Frame 1 is refused (counted), the start-up byte is not counted, frame 3 is the second
    // MASS_ERASE.
    start(Family::Bits32, std::nullopt, {"frame=3:ack=0x55", "cmd=0x19#2:status=0x07"});
    EXPECT_EQ(sent({0x80, 0x01, 0x00, 0x15, 0x00, 0x00}), Bytes{0x52});  // frame 1
    EXPECT_EQ(sent({0xFF}), Bytes{0x00});                                // start-up byte
    EXPECT_EQ(sent(MASS_ERASE), concat({0x00}, OK_ANSWER));              // frame 2
    EXPECT_EQ(sent(MASS_ERASE), Bytes{0x55});                            // frame 3
    const Bytes version = sent(VERSION);                                 // first TX_BSL_VERSION
    // Index 4 is the first payload byte: the acknowledgement is at 0, the header at 1 and the
    // length at 2 and 3. 0x3A marks data, where a status answer has 0x3B.
    EXPECT_EQ(version.at(4), 0x3A);
    EXPECT_EQ(sent(VERSION), concat({0x00}, frameOf({0x3B, 0x07})));  // second
    EXPECT_EQ(sent(VERSION).at(4), 0x3A);                             // third
}

// Unlike a frame rule, a "#n" rule skips frames with a bad checksum. The first valid MASS_ERASE is
// therefore occurrence 1 and gets no reply, and the next one is answered normally.
TEST_F(SessionTest, CommandOccurrencesCountOnlyAcceptedFrames) {
    start(Family::Bits16, std::nullopt, {"cmd=0x15#1:noack"});
    EXPECT_EQ(sent({0x80, 0x01, 0x00, 0x15, 0x00, 0x00}),
              Bytes{0x52});  // bad checksum: not an occurrence
    EXPECT_EQ(sent(MASS_ERASE), Bytes{});
    EXPECT_EQ(sent(MASS_ERASE), concat({0x00}, OK_ANSWER));
}

// The record holds what was really sent, so the answer line shows the checksum as inverted by
// badcrc. The exchanges at 9600 settle the rate, which makes 19200 a wrong one later.
TEST_F(SessionTest, RecordsEveryEvent) {
    start(Family::Bits32, std::nullopt, {"cmd=0x15:badcrc"});
    sent({0xFF}, 9600);
    sent(MASS_ERASE, 9600);
    sent({0x80, 0x01, 0x00}, 9600);  // stops mid-frame: recorded, not answered
    sent(MASS_ERASE, 19200);         // wrong rate: recorded, not answered
    EXPECT_EQ(record.str(),
              "frame 9600 FF\n"
              "ack 00\n"
              "frame 9600 80 01 00 15 64 A3\n"
              "ack 00\n"
              "answer 80 02 00 3B 00 9F 3B\n"
              "frame 9600 80 01 00\n"
              "frame 19200 80 01 00 15 64 A3\n");
}

}  // namespace
