// The USB front end without a socket: report parsing, answers, faults and the record.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "UsbReport.h"
#include "UsbSession.h"

namespace {

using namespace std::chrono_literals;
using sim::Bytes;
using sim::UsbReport;

// Given to the loader as its password and sent again by unlock(), so both sides have to use this
// same constant for the unlocking to succeed.
const Bytes PASSWORD(32, 0xFF);

// Builds a host report as the id 0x3F, one length byte and the packet, so {0x15} becomes 3F 01 15.
// The length is cut to eight bits and not checked against the report limit, so keep packets short.
// Malformed reports can't be made this way; the tests write those out byte by byte.
Bytes report(const Bytes& packet) {
    Bytes r{0x3F, static_cast<uint8_t>(packet.size())};
    r.insert(r.end(), packet.begin(), packet.end());
    return r;
}

// Holds one simulated device behind its USB session. A test has to call start() before anything
// else, because until then the optionals are empty and answer() would dereference nothing. The
// objects are optionals so that one test can call start() repeatedly and get new memory, loader
// state and fault counts each time.
class UsbSessionTest : public ::testing::Test {
protected:
    // Unpadded unless asked, so each answer reads as its report.
    void start(const std::vector<std::string>& faultSpecs = {}, bool padReports = false) {
        std::vector<sim::FaultRule> rules;
        for (const auto& spec : faultSpecs) {
            rules.push_back(sim::FaultRule::parse(spec));
        }
        memory.emplace(sim::MemoryKind::Flash);
        loader.emplace(sim::LoaderConfig{sim::Family::Bits16, PASSWORD, {}}, *memory);
        faults.emplace(std::move(rules));
        recorder.emplace(record);
        session.emplace(*loader, *faults, *recorder, padReports);
    }

    // The answer report to one packet, or nullopt when none is sent.
    std::optional<Bytes> answer(const Bytes& packet) {
        // Only the bytes are passed on. A test that also checks the delay of an answer has to call
        // receive() itself.
        const auto out = session->receive(report(packet));
        return out ? std::optional<Bytes>(out->bytes) : std::nullopt;
    }

    void unlock() {
        Bytes packet{0x11};  // RX_PASSWORD
        packet.insert(packet.end(), PASSWORD.begin(), PASSWORD.end());
        // An ASSERT leaves only this helper when it fails, not the calling test, and it compiles
        // only in a function returning void.
        ASSERT_EQ(answer(packet), (Bytes{0x3F, 0x02, 0x3B, 0x00}));
    }

    // start() does not empty this stream. A test that starts several sessions and looks at the
    // record has to clear it in between.
    std::ostringstream record;
    // Declared in the order of dependence: the loader is built on the memory, and the session on
    // the loader, the faults and the recorder. Destruction runs the other way, so the session goes
    // first.
    std::optional<sim::Memory> memory;
    std::optional<sim::Loader> loader;
    std::optional<sim::FaultPlan> faults;
    std::optional<sim::Recorder> recorder;
    std::optional<sim::UsbSession> session;
};

// The length byte alone decides where the packet ends, and what follows it is ignored as padding.
// In the 65-byte case the length byte is 0x3F, or 63, which exactly matches the 63 bytes behind
// it, so only the check of the total size can refuse that report.
TEST(UsbReport, HostReportsAndTheirPackets) {
    struct Case {
        const char* what;
        Bytes report;
        std::optional<Bytes> packet;
    } cases[] = {
        {"MASS_ERASE", {0x3F, 0x01, 0x15}, Bytes{0x15}},
        {"padding behind the packet", {0x3F, 0x02, 0x17, 0x00, 0x00, 0x00}, Bytes{0x17, 0x00}},
        {"wrong report id", {0x3E, 0x01, 0x15}, std::nullopt},
        {"length zero", {0x3F, 0x00, 0x15}, std::nullopt},
        {"length beyond the report", {0x3F, 0x03, 0x15, 0x00}, std::nullopt},
        {"id alone", {0x3F}, std::nullopt},
        {"longer than a HID report", Bytes(65, 0x3F), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(UsbReport::packet(c.report), c.packet);
    }
    EXPECT_EQ(UsbReport::encode({0x3B, 0x00}), (Bytes{0x3F, 0x02, 0x3B, 0x00}));
}

// One session serves the whole table in order and is never unlocked, so a command added here also
// runs in the state left by those before it. The length byte of an answer counts the leading 0x3A
// or 0x3B too: four version bytes give a length of 5.
TEST_F(UsbSessionTest, AnswersAsReportsAndSilenceWhereUartOnlyAcknowledges) {
    start();
    struct Case {
        const char* what;
        Bytes packet;
        std::optional<Bytes> answer;
    } cases[] = {
        {"MASS_ERASE", {0x15}, Bytes{0x3F, 0x02, 0x3B, 0x00}},
        {"TX_BSL_VERSION", {0x19}, Bytes{0x3F, 0x05, 0x3A, 0x00, 0x05, 0x08, 0x0A}},
        {"TX_BUFFER_SIZE", {0x1A}, Bytes{0x3F, 0x03, 0x3A, 0x04, 0x01}},
        {"CRC_CHECK while locked",
         {0x16, 0x00, 0x44, 0x00, 0x10, 0x00},
         Bytes{0x3F, 0x02, 0x3B, 0x04}},
        {"SET_PC", {0x17, 0x00, 0x44, 0x00}, std::nullopt},
        {"REBOOT_RESET", {0x25}, std::nullopt},
        {"RX_DATA_BLOCK_FAST", {0x1B, 0x00, 0x44, 0x00, 0x01}, std::nullopt},
        {"CHANGE_BAUD_RATE 9600", {0x52, 0x02}, std::nullopt},
        {"CHANGE_BAUD_RATE, unknown code", {0x52, 0x09}, Bytes{0x3F, 0x02, 0x3B, 0x56}},
        {"unknown command", {0x99}, Bytes{0x3F, 0x02, 0x3B, 0x07}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(answer(c.packet), c.answer);
    }
    EXPECT_EQ(session->receive({0x3E, 0x01, 0x15}), std::nullopt);  // malformed: nothing at all
}

TEST_F(UsbSessionTest, WritesReadsAndTheReportSizeLimit) {
    start();
    unlock();
    Bytes write{0x10, 0x00, 0x44, 0x00};  // RX_DATA_BLOCK at 0x4400, 32 bytes
    // Each byte equals its offset, so address 0x4400 + i holds i and a later read shows from which
    // address it really began.
    for (uint8_t i = 0; i < 32; ++i) {
        write.push_back(i);
    }
    EXPECT_EQ(answer(write), (Bytes{0x3F, 0x02, 0x3B, 0x00}));
    EXPECT_EQ(answer({0x1B, 0x20, 0x44, 0x00, 0xAA}),
              std::nullopt);  // FAST at 0x4420, stored silently
    // The fast write gives no answer, so looking into the memory is the only way to see here that
    // it was carried out.
    EXPECT_EQ(memory->at(0x4420), 0xAA);

    // The answer has 3 bytes in front of the data: id, length and 0x3A. The length is 0x21, that
    // is 32 data bytes plus the 0x3A. Data index 0 is address 0x4410, which holds 0x10, and index
    // 16 is 0x4420, which the fast write set to 0xAA.
    const auto read = answer({0x18, 0x10, 0x44, 0x00, 0x20, 0x00});  // 32 bytes from 0x4410
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 3u + 32u);
    EXPECT_EQ(Bytes(read->begin(), read->begin() + 3), (Bytes{0x3F, 0x21, 0x3A}));
    EXPECT_EQ((*read)[3], 0x10);
    EXPECT_EQ((*read)[3 + 16], 0xAA);
    // 61 data bytes fill a 64-byte report; 62 do not fit and are refused.
    EXPECT_EQ(answer({0x18, 0x00, 0x44, 0x00, 61, 0x00})->size(), 64u);
    // With the 3 leading bytes, 62 data bytes would need 65, one more than a report can hold.
    EXPECT_EQ(answer({0x18, 0x00, 0x44, 0x00, 62, 0x00}), (Bytes{0x3F, 0x02, 0x3B, 0x07}));
}

// Each rule hits the first 0x15 of a new session. The table separates faults that replace the
// command, leaving the memory as it was, from faults that only spoil, delay or lose the answer
// after the erase has been done.
TEST_F(UsbSessionTest, FaultsMappedToReports) {
    const Bytes ok{0x3F, 0x02, 0x3B, 0x00};
    struct Case {
        const char* fault;
        std::optional<Bytes> answer;
        bool erased;  // the command was carried out
        std::chrono::milliseconds delay;
    } cases[] = {
        {"cmd=0x15#1:noack", std::nullopt, false, 0ms},
        {"cmd=0x15#1:drop", std::nullopt, true, 0ms},
        {"cmd=0x15#1:ack=0x52", Bytes{0x3F, 0x02, 0x3B, 0x52}, false, 0ms},
        {"cmd=0x15#1:status=0x05", Bytes{0x3F, 0x02, 0x3B, 0x05}, false, 0ms},
        {"cmd=0x15#1:delay=1200", ok, true, 1200ms},
        {"cmd=0x15#1:stall=2500", ok, true, 2500ms},  // no acknowledgement: the report waits
        {"cmd=0x15#1:garbage", Bytes{0x55, 0x02, 0x3B, 0x00}, true, 0ms},
        {"cmd=0x15#1:short", Bytes{0x3F, 0x02}, true, 0ms},
        {"cmd=0x15#1:longlen", Bytes{0x3F, 0xFF, 0x3B, 0x00}, true, 0ms},
        {"cmd=0x15#1:badcrc", Bytes{0x3F, 0x02, 0x3B, 0xFF}, true, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        start({c.fault});
        // A byte other than 0xFF is needed before the command, or an erase could not be told from
        // no erase. It has to follow start(), which replaces the memory.
        memory->store(0x4400, {0x00});
        const auto out = session->receive({0x3F, 0x01, 0x15});
        EXPECT_EQ(out ? std::optional<Bytes>(out->bytes) : std::nullopt, c.answer);
        if (out) {
            EXPECT_EQ(out->delay, c.delay);
        }
        EXPECT_EQ(memory->at(0x4400) == 0xFF, c.erased);
        // Has to stay behind the memory check, since this second erase would set the byte to 0xFF
        // in every case.
        EXPECT_EQ(answer({0x15}), ok);  // the next one is clean
    }
}

TEST_F(UsbSessionTest, PaddedReportsAreFullSizeButRecordedAsTheirContent) {
    struct Case {
        const char* fault;  // "" for none
        Bytes content;      // the report before padding, as recorded
        size_t sent;        // bytes that go out
    } cases[] = {
        {"", {0x3F, 0x02, 0x3B, 0x00}, UsbReport::REPORT_MAX},
        {"cmd=0x15#1:status=0x04", {0x3F, 0x02, 0x3B, 0x04}, UsbReport::REPORT_MAX},
        {"cmd=0x15#1:short", {0x3F, 0x02}, 2},  // a transfer cut short is not padded
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        record.str("");
        // An empty string stands for no rule and must become an empty list, so that it is never
        // handed to the rule parser.
        start(*c.fault ? std::vector<std::string>{c.fault} : std::vector<std::string>{}, true);
        const auto out = answer({0x15});
        ASSERT_TRUE(out);
        ASSERT_EQ(out->size(), c.sent);
        EXPECT_EQ(Bytes(out->begin(), out->begin() + c.content.size()), c.content);
        // Everything behind the content has to be zero: 64 - 4 = 60 bytes for a full report, and
        // none for the short one, where both sides are empty.
        EXPECT_EQ(Bytes(out->begin() + c.content.size(), out->end()),
                  Bytes(c.sent - c.content.size(), 0x00));
        std::string line = "answer";
        for (uint8_t b : c.content) {
            static const char* const HEX = "0123456789ABCDEF";
            line += std::string(" ") + HEX[b >> 4] + HEX[b & 0x0F];
        }
        // The newline belongs to the search. If the padding were recorded as well, more bytes
        // would follow the content and the line would not match.
        EXPECT_NE(record.str().find(line + "\n"), std::string::npos) << record.str();
    }
}

// The rule for frame 2 strikes the 0x19 request only if the malformed report before it was counted
// as frame 1. The whole record is compared, which also fixes the order: a frame is written before
// its answer.
TEST_F(UsbSessionTest, MalformedReportsCountAsFramesAndAreRecorded) {
    start({"frame=2:status=0x04"});
    EXPECT_EQ(session->receive({0x3F, 0x00}), std::nullopt);     // frame 1, malformed
    EXPECT_EQ(answer({0x19}), (Bytes{0x3F, 0x02, 0x3B, 0x04}));  // frame 2 hit by the rule
    EXPECT_EQ(answer({0x17, 0x00, 0x44, 0x00}), std::nullopt);   // SET_PC: no answer line
    EXPECT_EQ(record.str(),
              "frame 0 3F 00\n"
              "frame 0 3F 01 19\n"
              "answer 3F 02 3B 04\n"
              "frame 0 3F 04 17 00 44 00\n");
}

}  // namespace
