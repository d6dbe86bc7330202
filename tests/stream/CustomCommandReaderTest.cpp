// Custom command reader without files: text in, one command out.

#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream/HexRecords.h"

#include "stream/CustomCommandReader.h"
#include "stream/LineSource.h"
#include "util/Util.h"

namespace {

using hex_records::byteLines;
using hex_records::counting;

// Feeds command text from memory through a LineSource to CustomCommandReader and checks both ways
// a read can end. Commands runs texts that are accepted and compares the bytes, the cut flag and
// how much of the source was consumed; Refusals runs texts that must throw and compares the
// message. A LineSource is used up by reading, so each row builds its own through sourceOf(),
// while one reader serves the whole table.
LineSource sourceOf(const std::string& text) {
    return LineSource(std::make_unique<std::istringstream>(text), "cmd.txt");
}

TEST(CustomCommandReaderTest, Commands) {
    struct Case {
        std::string title;
        std::string text;
        uint16_t packetSize;
        std::vector<uint8_t> bytes;
        bool cut;             // at the packet size
        bool restLeftUnread;  // the source still holds bytes after the read
    };
    const std::vector<Case> cases = {
        {"bytes across lines", "10 11 12\n13 q\n", 256, {0x10, 0x11, 0x12, 0x13}, false, false},
        {"only the end mark", "q\n", 256, {}, false, false},
        {"tokens after q are ignored, and lines after it",
         "01 Q zz\n02\n",
         256,
         {0x01},
         false,
         true},
        {"tabs, carriage returns and 0x", "0x0A\t0b\r\nq\r\n", 256, {0x0A, 0x0B}, false, false},
        // the limit is reached at the 256th byte, before the rest or the end mark is read
        {"300 bytes", byteLines(300) + "q\n", 256, counting(256), true, true},
        {"256 bytes and the end mark", byteLines(256) + "\nq\n", 256, counting(256), true, true},
        {"300 bytes without an end mark", byteLines(300), 256, counting(256), true, true},
        {"limit 0 sets none", byteLines(300) + "q\n", 0, counting(300), false, false},
    };
    Util util;
    const CustomCommandReader reader(util);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        LineSource lines = sourceOf(c.text);
        const CustomCommandReader::Command command = reader.read(lines, c.packetSize);
        EXPECT_EQ(command.bytes, c.bytes);
        EXPECT_EQ(command.cutAtLimit, c.cut);
        EXPECT_EQ(lines.consumed() < c.text.size(), c.restLeftUnread);
        if (!c.cut) {
            // In the row with `02` after the end mark, consumed() is below the text size and
            // next() still has to return false: the rest of the source is dropped, not left
            // readable.
            std::string line;
            EXPECT_FALSE(lines.next(line));  // let go of at the end mark
        }
    }
}

TEST(CustomCommandReaderTest, Refusals) {
    struct Case {
        std::string title;
        std::string text;
        std::string error;
    };
    // A one-character token is refused for its length and GG for its digits, each with its own
    // message, which quotes the offending token and not its line.
    const std::vector<Case> cases = {
        {"no end mark", "10 11\n",
         "[ERROR_MESSAGE]Custom command file ends without its end mark (q)!"},
        {"empty input", "", "[ERROR_MESSAGE]Custom command file ends without its end mark (q)!"},
        {"one-digit byte", "1 q\n",
         "[ERROR_MESSAGE]Wrong hexadecimal input to be converted to byte :1"},
        {"byte not hexadecimal", "GG q\n", "[ERROR_MESSAGE]Wrong hexadecimal input:GG"},
        {"bad byte on a later line", "01\n02 G\nq\n",
         "[ERROR_MESSAGE]Wrong hexadecimal input to be converted to byte :G"},
    };
    Util util;
    const CustomCommandReader reader(util);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        LineSource lines = sourceOf(c.text);
        try {
            reader.read(lines, 256);
            // Recorded without leaving the loop, so the later rows still run.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

}  // namespace
