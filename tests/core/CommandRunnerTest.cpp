// The runner's transfer loops on a fake link: which packets go out, how each answer is judged,
// where a loop stops, and what the outcome says. No terminal and no time-out.

#include "core/CommandRunner.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "comm/UartComm.h"
#include "comm/UsbComm.h"
#include "core/FakeComm.h"
#include "core/RunEvents.h"
#include "stream/ScripterStream.h"
#include "target/Family16bit.h"
#include "target/Family32bit.h"
#include "util/Util.h"

namespace fs = boost::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes of the image every test writes: 0x300 bytes from 0x4400.
constexpr uint32_t IMAGE_START = 0x4400;
// Divides evenly by 16 and by 256, so the image is 48 full HEX records and exactly three full data
// blocks, with no short record or block at the end.
constexpr uint32_t IMAGE_LENGTH = 0x300;

// The factor 7 is odd, so 256 consecutive addresses give 256 different values, and the pattern
// repeats after that. The three blocks therefore hold the same bytes (each starts with 0x03), and
// only the address in a packet tells one from another. That is why the tests check address and
// data separately.
uint8_t imageByte(uint32_t address) { return static_cast<uint8_t>(address * 7 + 3); }

// Uses only the low eight bits of value, which lets callers pass a whole address for its low byte:
// hex2(0x4410) gives "10".
std::string hex2(unsigned value) {
    static const char digits[] = "0123456789ABCDEF";
    return {digits[(value >> 4) & 0xF], digits[value & 0xF]};
}

// Builds Intel HEX text with 16 data bytes per record. Addresses stay below 0x10000, so the
// four-digit address field is enough and no extended address record is needed.
std::string hexImage() {
    std::string text;
    for (uint32_t at = IMAGE_START; at < IMAGE_START + IMAGE_LENGTH; at += 16) {
        // The sum starts with the length and the two address bytes; the record type is 00 and adds
        // nothing.
        unsigned sum = 16 + (at >> 8) + (at & 0xFF);
        text += ":10" + hex2(at >> 8) + hex2(at) + "00";
        for (uint32_t i = 0; i < 16; ++i) {
            text += hex2(imageByte(at + i));
            sum += imageByte(at + i);
        }
        // The checksum is the two's complement of the sum's low byte. For the record at 0x4400 the
        // sum is 16 + 0x44 + 0 + 888 = 0x3CC, so the checksum is 0x100 - 0xCC = 0x34. The outer
        // mask turns 0x100 into 00 when the low byte is zero.
        text += hex2((0x100 - (sum & 0xFF)) & 0xFF) + "\n";
    }
    return text + ":00000001FF\n";
}

// Gives the same image as TI-TXT: the line "@4400", then three characters per byte, the third
// being a space or, after every 16th byte, a line break, and "q" as the end mark.
std::string textImage() {
    std::string text = "@" + hex2(IMAGE_START >> 8) + hex2(IMAGE_START) + "\n";
    for (uint32_t i = 0; i < IMAGE_LENGTH; ++i) {
        text += hex2(imageByte(IMAGE_START + i)) + ((i + 1) % 16 == 0 ? "\n" : " ");
    }
    return text + "q\n";
}

Bytes imageBytes(uint32_t from, uint32_t count) {
    Bytes bytes;
    for (uint32_t i = 0; i < count; ++i) bytes.push_back(imageByte(from + i));
    return bytes;
}

// Reads the three address bytes behind the command byte, low byte first: 00 44 00 gives 0x4400.
// The packet must have at least four bytes.
uint32_t addressOf(const Bytes& packet) { return packet[1] | packet[2] << 8 | packet[3] << 16; }

// Holds what a runner needs besides the link and keeps it alive for the whole test. GoogleTest
// builds a new fixture for each test, so settings changed in one test don't reach the next, but
// they do carry over between the cases of a loop.
class CommandRunnerTest : public ::testing::Test {
protected:
    CommandRunnerTest()
        : dir(fs::temp_directory_path() / fs::unique_path("trelvo-runner-%%%%%%")),
          stream(&util, false) {
        fs::create_directories(dir);
        stream.setEnQuiet(true);
        // The first three figures are those of the serial answer layout: 256 data bytes per
        // packet, data from offset 4, two checksum bytes. They have to fit the layout given to the
        // FakeComm, so a USB link needs another call.
        stream.setBufferProperties(256, 4, 2, 512);
        mode.family = Family::Flash;
        mode.protocol = Protocol::Uart;
        // Gives the runner a path inside dir; the tests pass bare names such as "app.hex" and
        // expect them to be found and written there.
        context.scriptPath = (dir / "script.txt").string();
        context.events = &events;
    }
    ~CommandRunnerTest() override { fs::remove_all(dir); }

    void write(const std::string& name, const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before a runner opens the file.
        std::ofstream(dir / name) << text;
    }
    // A file that does not exist reads as an empty string, so a missing dump shows up as a failed
    // comparison.
    std::string read(const std::string& name) {
        std::ifstream in(dir / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Makes a new runner for each call, while link, stream, mode and context carry on. State left
    // behind by an earlier command can therefore only come from those shared objects. Exceptions
    // from the runner pass through to the test.
    Outcome execute(FakeComm& link, TargetInterface& target, Command command,
                    std::vector<std::string> params) {
        CommandRunner runner(link, target, stream, util, mode, context);
        current.command = command;
        current.params = std::move(params);
        return runner.execute(current);
    }

    fs::path dir;
    // Must stay above stream and target16: members are built in declaration order, and both take
    // its address.
    Util util;
    ScripterStream stream;
    ModeParams mode;
    RunContext context;
    RunEvents events;
    CommandParams current;
    Family16bit target16{false, false, &util};
};

TEST_F(CommandRunnerTest, ImageBlocksAreSentAndEachAnswerJudged) {
    enum Reply { Good, NoAck, WriteCheck, WrongPassword };
    struct Case {
        const char* file;
        std::vector<Reply> replies;  // one per block answered
        Outcome::Kind kind;
        const char* error;
        ErrorClass errorClass;
    };
    const Case cases[] = {
        {"app.hex", {Good, Good, Good}, Outcome::Kind::Done, "", ErrorClass::None},
        {"app.txt", {Good, Good, Good}, Outcome::Kind::Done, "", ErrorClass::None},
        // The first refusal ends the image: the blocks after it are not sent.
        {"app.hex",
         {Good, WriteCheck},
         Outcome::Kind::Failed,
         "[ERROR_MESSAGE]Flash write check failed!",
         ErrorClass::Refused},
        {"app.txt",
         {NoAck},
         Outcome::Kind::Failed,
         "[ACK_ERROR_MESSAGE]Unknown ACK value!",
         ErrorClass::Link},
        {"app.hex",
         {Good, Good, WrongPassword},
         Outcome::Kind::Failed,
         "[ERROR_MESSAGE]BSL Password is error!",
         ErrorClass::Access},
    };
    write("app.hex", hexImage());
    write("app.txt", textImage());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.replies.size()) + " answers");
        FakeComm link(UartComm::layout());
        for (Reply r : c.replies) {
            if (r == NoAck) link.replyNone();
            else link.replyStatus(r == Good ? 0x00 : r == WriteCheck ? 0x01 : 0x05);
        }
        const Outcome outcome = execute(link, target16, Command::RX_DATA_BLOCK, {c.file});
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.errorClass, c.errorClass);
        ASSERT_EQ(link.sent().size(), c.replies.size());
        for (size_t i = 0; i < link.sent().size(); ++i) {
            const Bytes& packet = link.sent()[i];
            const uint32_t address = IMAGE_START + 256 * static_cast<uint32_t>(i);
            EXPECT_EQ(packet[0], 0x10);  // RX_DATA_BLOCK
            EXPECT_EQ(addressOf(packet), address);
            EXPECT_EQ(Bytes(packet.begin() + 4, packet.end()), imageBytes(address, 256));
        }
        if (c.kind == Outcome::Kind::Done) {
            EXPECT_EQ(outcome.bytes, IMAGE_LENGTH);
        }
    }
}

TEST_F(CommandRunnerTest, ABadBlockReadAheadIsToldOnlyAfterTheAnswerBeforeIt) {
    // The image's 20th record, in the second block, has a wrong checksum.
    std::string image = hexImage();
    size_t at = 0;
    for (int line = 0; line < 19; ++line) at = image.find('\n', at) + 1;
    const size_t checkSum = image.find('\n', at) - 1;
    image[checkSum] = image[checkSum] == '0' ? '1' : '0';
    write("bad.hex", image);
    struct Case {
        bool firstRefused;  // the first block's answer is a refusal
        bool strict;        // the run stops at its first error line: the runner takes no notice
        const char* error;  // what the command ends with, thrown or in the outcome
    } cases[] = {
        // The first answer is judged good, then the second block's fault is told.
        {false, false, "[ERROR_MESSAGE]Invalid check sum on the hex line!"},
        {false, true, "[ERROR_MESSAGE]Invalid check sum on the hex line!"},
        // The refusal ends the image; the block read behind it was never meant to be read.
        {true, false, "[ERROR_MESSAGE]Flash write check failed!"},
        {true, true, "[ERROR_MESSAGE]Flash write check failed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.firstRefused ? "refused" : "good") +
                     (c.strict ? ", strict" : ""));
        context.stopAtFirstError = c.strict;
        FakeComm link(UartComm::layout());
        link.replyStatus(c.firstRefused ? 0x01 : 0x00);
        std::string error;
        try {
            const Outcome outcome = execute(link, target16, Command::RX_DATA_BLOCK, {"bad.hex"});
            EXPECT_NE(outcome.kind, Outcome::Kind::Done);
            error = outcome.error;
        } catch (const std::runtime_error& thrown) {
            error = thrown.what();
        }
        EXPECT_EQ(error, c.error);
        ASSERT_EQ(link.sent().size(), 1u);  // the bad block never goes out
        EXPECT_EQ(addressOf(link.sent()[0]), IMAGE_START);
    }
}

TEST_F(CommandRunnerTest, AMemoryReadThatFailsMidWayKeepsWhatArrivedAndSaysSo) {
    enum Reply { Data, Cut, Locked };
    struct Case {
        std::vector<Reply> replies;  // one per chunk of 0x100 bytes asked for
        Outcome::Kind kind;
        ErrorClass errorClass;
        uint64_t bytes;
    };
    const Case cases[] = {
        {{Data, Data, Data}, Outcome::Kind::Done, ErrorClass::None, 0x300},
        {{Data, Cut}, Outcome::Kind::Failed, ErrorClass::Link, 0x100},
        {{Data, Data, Locked}, Outcome::Kind::Failed, ErrorClass::Access, 0x200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.replies.size());
        FakeComm link(UartComm::layout());
        uint32_t at = IMAGE_START;
        for (Reply r : c.replies) {
            if (r == Data) link.replyData(imageBytes(at, 0x100));
            if (r == Cut) link.replyCut();
            if (r == Locked) link.replyStatus(0x04);
            at += 0x100;
        }
        const Outcome outcome =
            execute(link, target16, Command::TX_DATA_BLOCK, {"0x4400", "0x300", "d.txt"});
        EXPECT_EQ(outcome.kind, c.kind) << outcome.error;
        EXPECT_EQ(outcome.errorClass, c.errorClass);
        EXPECT_EQ(outcome.bytes, c.bytes);
        EXPECT_EQ(outcome.complete, c.bytes == 0x300);
        EXPECT_EQ(outcome.file, "d.txt");
        // One request per chunk, each for the next 0x100 bytes.
        ASSERT_EQ(link.sent().size(), c.replies.size());
        for (size_t i = 0; i < link.sent().size(); ++i) {
            EXPECT_EQ(link.sent()[i][0], 0x18);  // TX_DATA_BLOCK
            EXPECT_EQ(addressOf(link.sent()[i]), IMAGE_START + 0x100 * i);
        }
        // The dump holds exactly the bytes that arrived, and its end mark only when whole;
        // a cut-short one lies beside its name.
        const std::string dump = read(c.bytes == 0x300 ? "d.txt" : "d.txt.partial");
        EXPECT_EQ(dump.size(), 6 + 3 * c.bytes + (c.bytes == 0x300 ? 2 : 0)) << dump.substr(0, 40);
        EXPECT_EQ(dump.rfind("q\n") != std::string::npos, c.bytes == 0x300);
    }
}

TEST_F(CommandRunnerTest, VerificationChecksEntryByEntryAndStopsAtTheFirstMismatch) {
    ProgrammedMemory image;
    image.segments = {{0x4400, 0x200, 0x1234}, {0x8000, 0x10, 0xabcd}, {0x1000000, 0x20, 0x5678}};
    const Bytes answers[] = {{0x34, 0x12}, {0xcd, 0xab}, {0x78, 0x56}};  // the matching CRCs
    struct Case {
        int mismatchAt;  // the entry whose CRC differs; -1: none
        Outcome::Kind kind;
    };
    const Case cases[] = {{-1, Outcome::Kind::Done},
                          {0, Outcome::Kind::Failed},
                          {1, Outcome::Kind::Failed},
                          {2, Outcome::Kind::Failed}};
    mode.family = Family::R7xx;
    Family32bit target32(&util);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mismatchAt);
        FakeComm link(UartComm::layout());
        const size_t checked = c.mismatchAt < 0 ? 3 : static_cast<size_t>(c.mismatchAt) + 1;
        for (size_t i = 0; i < checked; ++i) {
            link.replyData(static_cast<int>(i) == c.mismatchAt ? Bytes{0, 0} : answers[i]);
        }
        CommandRunner runner(link, target32, stream, util, mode, context);
        ProgrammedMemory::Segment failed;
        const Outcome outcome = runner.verifyImage(image, &failed);
        EXPECT_EQ(outcome.kind, c.kind);
        if (c.kind == Outcome::Kind::Failed) {
            EXPECT_EQ(outcome.errorClass, ErrorClass::Verify);
            EXPECT_TRUE(failed == image.segments[static_cast<size_t>(c.mismatchAt)]);
        }
        ASSERT_EQ(link.sent().size(), checked);
        // The entry above three address bytes goes out as CRC_CHECK_32 with all four.
        const Bytes wide{0x26, 0x00, 0x00, 0x00, 0x01, 0x20, 0x00};
        for (size_t i = 0; i < checked; ++i) {
            if (i == 2) {
                EXPECT_EQ(link.sent()[i], wide);
            } else {
                EXPECT_EQ(link.sent()[i][0], 0x16);  // CRC_CHECK
            }
        }
    }
}

TEST_F(CommandRunnerTest, SegmentEraseReachesEverySegmentOfAnEntryAndStopsAtARefusal) {
    ProgrammedMemory image;
    // The second runs into the next segment; the third is empty.
    image.segments = {{0x4400, 0x100, 0}, {0x4500, 0x300, 0}, {0x9000, 0, 0xffff}};
    const std::vector<uint32_t> erased = {0x4400, 0x4500, 0x4600};
    for (size_t refusedAt : {size_t{3}, size_t{1}}) {  // 3: none refused
        SCOPED_TRACE(refusedAt);
        FakeComm link(UartComm::layout());
        const size_t answered = std::min(refusedAt + 1, erased.size());
        for (size_t i = 0; i < answered; ++i) link.replyStatus(i == refusedAt ? 0x02 : 0x00);
        CommandRunner runner(link, target16, stream, util, mode, context);
        const Outcome outcome = runner.eraseSegments(image, Command::ERASE_SEGMENT, 512);
        EXPECT_EQ(outcome.ok(), refusedAt == 3);
        ASSERT_EQ(link.sent().size(), answered);
        for (size_t i = 0; i < answered; ++i) {
            EXPECT_EQ(link.sent()[i][0], 0x12);  // ERASE_SEGMENT
            EXPECT_EQ(addressOf(link.sent()[i]), erased[i]);
        }
    }
}

TEST_F(CommandRunnerTest, EachAnswerIsJudgedOnItsOwnAfterATransportFault) {
    for (bool usb : {false, true}) {
        SCOPED_TRACE(usb ? "USB" : "UART");
        FakeComm link(usb ? UsbComm::layout() : UartComm::layout());
        if (usb) stream.setBufferProperties(32, 3, 0, 512);
        link.replyCut().replyStatus(0x00).replyNone().replyStatus(0x00);
        const Outcome cut = execute(link, target16, Command::MASS_ERASE, {});
        const Outcome after = execute(link, target16, Command::MASS_ERASE, {});
        const Outcome none = execute(link, target16, Command::MASS_ERASE, {});
        const Outcome again = execute(link, target16, Command::MASS_ERASE, {});
        EXPECT_EQ(cut.errorClass, ErrorClass::Link);
        EXPECT_FALSE(cut.ok());
        EXPECT_TRUE(after.ok()) << after.error;
        EXPECT_EQ(none.errorClass, ErrorClass::Link);
        EXPECT_FALSE(none.ok());
        EXPECT_TRUE(again.ok()) << again.error;
        EXPECT_EQ(link.sent().size(), 4u);
    }
}

// The runner never decides to stop: a strict run's failed command comes back Failed, with its
// first error line, for the caller to end the run; what arrived went to the ".partial" file.
TEST_F(CommandRunnerTest, AStrictRunsFailureIsAnOutcomeAndLeavesTheOlderDump) {
    context.stopAtFirstError = true;
    write("d.txt", "older dump\n");
    FakeComm link(UartComm::layout());
    link.replyData(imageBytes(IMAGE_START, 0x100)).replyStatus(0x04);
    const Outcome outcome =
        execute(link, target16, Command::TX_DATA_BLOCK, {"0x4400", "0x300", "d.txt"});
    EXPECT_EQ(outcome.kind, Outcome::Kind::Failed);
    EXPECT_EQ(outcome.error, "[ERROR_MESSAGE]BSL is locked!");
    EXPECT_EQ(outcome.errorClass, ErrorClass::Access);
    EXPECT_EQ(outcome.bytes, 0x100u);
    EXPECT_EQ(read("d.txt"), "older dump\n");  // the older file stays as it was
    EXPECT_EQ(read("d.txt.partial").size(), 6u + 3 * 0x100);
}

}  // namespace
