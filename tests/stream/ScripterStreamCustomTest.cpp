// The front's custom command files: opening them, the one packet each holds, the message at
// the packet-size limit, and the status calls the interpreter's loop still makes.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include "stream/HexRecords.h"

#include "stream/ScripterStream.h"
#include "support/CoutCapture.h"
#include "util/Util.h"

namespace fs = boost::filesystem;

namespace {

using hex_records::byteLines;
using hex_records::counting;

// Compared as a whole, escape sequence and double blank included, so a change in the printed
// wording fails the limit tests.
const std::string LIMIT_LINE = "\e[97m\tMaximum buffer size  for custom command reached!\n";

struct CustomOutcome {
    std::vector<uint8_t> bytes;
    std::string error;
    std::string console;  // while reading, after the opening line
};

// Gives a test its own folder and a captured console. The script path in base is never written as
// a file: its folder is what the command file's name is resolved against.
class StreamCustomTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("NO_COLOR");  // these tests compare the colour escapes
        // Random digits replace the percent signs, so runs side by side do not share a folder.
        dir = fs::temp_directory_path() / fs::unique_path("trelvo-custom-%%%%-%%%%-%%%%");
        fs::create_directories(dir);
        base = (dir / "script.txt").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    // Takes one file through write, open, read and close. A runtime_error becomes outcome.error
    // and leaves bytes empty; an exception of another type fails the test.
    CustomOutcome readCustom(ScripterStream& stream, const std::string& name,
                             const std::string& text) {
        // The unnamed stream closes at the end of this statement, so the text is on disk before
        // the file is opened for reading.
        std::ofstream((dir / name).string(), std::ios::binary | std::ios::trunc) << text;
        CustomOutcome outcome;
        try {
            stream.initReadCustomCommand(name, base);
            // Drops the opening line, so console holds what the reading itself prints.
            capture.take();
            outcome.bytes = stream.readCustomCommandPacket();
        } catch (const std::runtime_error& e) {
            outcome.error = e.what();
        }
        outcome.console = capture.take();
        // Runs after a failure too, so a test can pass the same stream in again for another file.
        stream.closeReadFile();
        return outcome;
    }

    Util util;
    fs::path dir;
    std::string base;
    CoutCapture capture;
};

TEST_F(StreamCustomTest, OnePacketAndTheMessageAtTheLimit) {
    struct Case {
        std::string title;
        uint16_t perPacket;  // as MODE sets it
        std::string text;
        std::vector<uint8_t> bytes;
        std::string console;
    };
    // With 4 and 2 as header and checksum sizes a packet still takes the full perPacket data
    // bytes. The first case has 4 bytes of 256 and stays silent; 40 bytes at a limit of 32 give
    // the first 32 and the message.
    const std::vector<Case> cases = {
        {"bytes across lines", 256, "10 11 12\n13 q\n", {0x10, 0x11, 0x12, 0x13}, ""},
        // the limit is reached at the 256th byte, before the rest or the end mark is read
        {"300 bytes over UART", 256, byteLines(300) + "q\n", counting(256), LIMIT_LINE},
        {"256 bytes and the end mark", 256, byteLines(256) + "\nq\n", counting(256), LIMIT_LINE},
        {"40 bytes over USB", 32, byteLines(40) + "q\n", counting(32), LIMIT_LINE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ScripterStream stream(&util, false);
        stream.setBufferProperties(c.perPacket, 4, 2, 512);
        const CustomOutcome outcome = readCustom(stream, "cmd.txt", c.text);
        EXPECT_EQ(outcome.error, "");
        EXPECT_EQ(outcome.bytes, c.bytes);
        EXPECT_EQ(outcome.console, c.console);
        EXPECT_EQ(*stream.retPtrCustomCmdBuffer(), c.bytes);
    }
}

TEST_F(StreamCustomTest, RefusedFiles) {
    struct Case {
        std::string title;
        std::string name;
        std::string text;
        std::string error;
    };
    // The first two files exist and hold a valid end mark, so it is the name that is refused:
    // "txt" has no dot and does not count as an extension. The other two open, and fail while
    // being read.
    const std::vector<Case> cases = {
        {"hex file", "cmd.hex", "q\n", "File type is not valid for Custom Command!"},
        {"short name", "txt", "q\n", "File type is not valid for Custom Command!"},
        {"no end mark", "cmd.txt", "10 11\n",
         "[ERROR_MESSAGE]Custom command file ends without its end mark (q)!"},
        {"byte not hexadecimal", "cmd.txt", "GG q\n", "[ERROR_MESSAGE]Wrong hexadecimal input:GG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ScripterStream stream(&util, false);
        EXPECT_EQ(readCustom(stream, c.name, c.text).error, c.error);
    }
}

TEST_F(StreamCustomTest, MissingCustomFileAndOpeningMessage) {
    ScripterStream stream(&util, false);
    try {
        stream.initReadCustomCommand("none.txt", base);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "File is not available/accessed by other program...");
    }
    // The opening line is printed before the file is tried, so it appears for a missing file too.
    EXPECT_EQ(capture.take(),
              "\e[97m\tRead Txt File for custom command  : " + (dir / "none.txt").string() + "\n");
    // The type comes from the name and is set although the open failed.
    EXPECT_TRUE(stream.isTxtFile());
    try {
        stream.readCustomCommandPacket();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[ERROR_MESSAGE]No custom command file is open!");
    }
}

TEST_F(StreamCustomTest, ReadingAgainGivesTheSamePacketAndNoSecondMessage) {
    ScripterStream stream(&util, false);
    stream.setBufferProperties(2, 4, 2, 512);
    // With a limit of 2 the packet is 01 02, and 03 is left out.
    EXPECT_EQ(readCustom(stream, "c.txt", "01 02 03 q\n").console, LIMIT_LINE);
    // The helper has closed the file by now, yet the same packet comes back; the call does not
    // move on to 03.
    EXPECT_EQ(stream.readCustomCommandPacket(), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(capture.take(), "");
}

TEST_F(StreamCustomTest, SecondCustomFileIsReadAfresh) {
    ScripterStream stream(&util, false);
    EXPECT_EQ(readCustom(stream, "one.txt", "01 02 q\n").bytes, (std::vector<uint8_t>{1, 2}));
    // The packet is 03 alone: the bytes of the first file must not be carried over into the
    // second.
    EXPECT_EQ(readCustom(stream, "two.txt", "03\nq\n").bytes, (std::vector<uint8_t>{3}));
}

TEST_F(StreamCustomTest, StatusCallsOfTheInterpretersLoop) {
    std::ofstream((dir / "c.txt").string()) << "01\n02 q\n";
    ScripterStream stream(&util, false);
    stream.initReadCustomCommand("c.txt", base);
    EXPECT_EQ(stream.retScripterReadStatus(), 0u);
    // One call takes in both lines up to the end mark, and the read status goes from 0 to 1.
    stream.readCustomCommand();
    EXPECT_EQ(stream.retScripterReadStatus(), 1u);
    EXPECT_EQ(stream.retReadLineStatus(), 3u);
    EXPECT_EQ(*stream.retPtrCustomCmdBuffer(), (std::vector<uint8_t>{1, 2}));
    // Resets the read status but leaves the custom command buffer as it is.
    stream.clearDataBlock();
    EXPECT_EQ(stream.retScripterReadStatus(), 0u);
    // reading again after the end changes nothing
    EXPECT_NO_THROW(stream.readCustomCommand());
    EXPECT_EQ(stream.retScripterReadStatus(), 0u);
    // A second pass over the file would have given 01 02 01 02.
    EXPECT_EQ(*stream.retPtrCustomCmdBuffer(), (std::vector<uint8_t>{1, 2}));
}

}  // namespace
