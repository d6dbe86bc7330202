/*
 * Feeds RunProgress the console output of a run in pieces and checks which script line it takes to
 * be current. The parser gets the script first, then text through feed, where a line counts once
 * its newline has come; finish handles a last line without one. Complete lines are stripped of
 * colour and matched against the script to move the step forward, and the first error line is
 * kept. The last test covers readScript, which supplies the script's lines.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "GangScratch.h"
#include "RunProgress.h"

namespace {

// Five of the seven entries are steps: LOG is 1, MODE 2, RX_PASSWORD 3, RX_DATA_BLOCK 4 and
// CRC_CHECK 5.
const std::vector<std::string> SCRIPT = {
    "LOG",
    "MODE 2xx UART 115200 /dev/ttyPLACEHOLDER",
    "// unlock",
    "",
    "RX_PASSWORD\r",  // written with CR LF
    "RX_DATA_BLOCK img.hex",
    "CRC_CHECK 0x4400 0x800 0x1234",
};

// What trelvo prints for the script: banner, echoed lines, indented results in colour.
const std::string BANNER =
    "\x1b[97m----------------------------------\n\x1b[97mTrelvo 3.2.1\n"
    "\x1b[97mPC software for BSL programming\n\x1b[97m2024-Mar-07 09:05:03\n"
    "\x1b[97m----------------------------------\n\x1b[97mInput file script is : /x/s.txt\n";

TEST(RunProgress, FollowsTheEchoedScriptLines) {
    RunProgress p(SCRIPT);
    EXPECT_EQ(p.steps(), 5u);  // comments and empty lines are not steps
    struct Step {
        std::string output;   // next piece of output
        std::string current;  // then
        unsigned step;
    };
    // The pieces share one parser, so each row depends on those before it. RX_PASS and WORD arrive
    // separately and make one line, whose carriage return is not part of currentLine. MODE matches
    // although its device differs from the script's, and the echoed text is what gets shown.
    const Step steps[] = {
        {BANNER, "", 0},
        {"\x1b[97mLOG\n", "LOG", 1},
        {"\x1b[97mMODE 2xx UART 115200 /dev/ttyUSB3\n", "MODE 2xx UART 115200 /dev/ttyUSB3",
         2},  // device replaced
        {"\x1b[97m// unlock\n\x1b[97m\n\x1b[97mRX_PASS", "MODE 2xx UART 115200 /dev/ttyUSB3",
         2},  // half a line
        {"WORD\r\n", "RX_PASSWORD", 3},
        {"\x1b[1;32m\tBSL Password is correct!\n\x1b[97m", "RX_PASSWORD", 3},
        {"RX_DATA_BLOCK img.hex\n\t\x1b[97mRead Txt File  : /x/img.hex\n", "RX_DATA_BLOCK img.hex",
         4},
        {"LOG\n", "RX_DATA_BLOCK img.hex", 4},  // lines already passed do not go back
    };
    unsigned moves = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.output);
        p.feed(s.output);
        EXPECT_EQ(p.currentLine(), s.current);
        EXPECT_EQ(p.step(), s.step);
        EXPECT_GE(p.moves(), moves);
        moves = p.moves();
    }
    // The four moves are LOG, MODE, RX_PASSWORD and RX_DATA_BLOCK. The banner, the results and the
    // repeated LOG add none, though that LOG is still the last line received.
    EXPECT_EQ(moves, 4u);
    EXPECT_EQ(p.firstError(), "");
    EXPECT_EQ(p.lastLine(), "LOG");
}

TEST(RunProgress, SkippedScriptLinesStillCount) {
    RunProgress p(SCRIPT);
    p.feed("RX_DATA_BLOCK img.hex\n");  // earlier lines not echoed at all
    // The step is the line's place among the script's steps, not the number of echoes seen, so the
    // first echo can give 4.
    EXPECT_EQ(p.step(), 4u);
    p.feed("Trelvo 3.2.1\nCRC_CHECK 0x4400 0x800 0x1234\n");
    EXPECT_EQ(p.step(), 5u);
    EXPECT_EQ(p.currentLine(), "CRC_CHECK 0x4400 0x800 0x1234");
}

TEST(RunProgress, FirstErrorLineWithoutColourOrIndent) {
    struct Case {
        std::string output;
        std::string error;  // expected first error line
    };
    const Case cases[] = {
        {"LOG\n\t\x1b[1;32mok\n", ""},
        {"\x1b[0;31m\t[ERROR_MESSAGE]CRC check does not "
         "match\n\x1b[97m\x1b[0;31m\t[ERROR_MESSAGE]second\n",
         "[ERROR_MESSAGE]CRC check does not match"},
        {"\t\x1b[0;31m[ACK_ERROR_MESSAGE]Header incorrect!\x1b[97m\r\n",
         "[ACK_ERROR_MESSAGE]Header incorrect!"},
        {"x [ERROR_MESSAGE]in the middle\n", "x [ERROR_MESSAGE]in the middle"},
        {"\t[ERROR_MESSAGE]no newline at the end", "[ERROR_MESSAGE]no newline at the end"},
        {"\t[error_message]not our prefix\n", ""},  // trelvo prints its prefixes in capitals
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        // A new parser for each case, as the first error is kept for the whole run.
        RunProgress p(SCRIPT);
        for (const char ch : c.output) p.feed(std::string(1, ch));  // as slowly as it may come
        // Without this the case that has no newline at its end would report no error.
        p.finish();
        EXPECT_EQ(p.firstError(), c.error);
    }
}

TEST(RunProgress, StripColourRemovesOnlyEscapes) {
    // An escape sequence goes up to and including its final letter, whether that is m or K. One
    // that has begun with a bracket is dropped even when incomplete, but an escape character alone
    // is kept.
    EXPECT_EQ(RunProgress::stripColour("\x1b[0;31ma\x1b[97mb\x1b[1;32m"), "ab");
    EXPECT_EQ(RunProgress::stripColour("\x1b[2Kx"), "x");
    EXPECT_EQ(RunProgress::stripColour("a\x1b"), "a\x1b");  // a lone escape stays
    EXPECT_EQ(RunProgress::stripColour("a\x1b[31"), "a");   // cut off at the end
    EXPECT_EQ(RunProgress::stripColour("[97m plain"), "[97m plain");
}

TEST(RunProgress, ScriptThatCannotBeReadIsRefused) {
    GangScratch dir;
    // Lines are split at the line feed alone: the carriage return stays in the text, and the last
    // line needs no newline.
    const std::string path = dir.write("s.txt", "LOG\r\nMODE 2xx\nlast without newline");
    EXPECT_EQ(RunProgress::readScript(path),
              (std::vector<std::string>{"LOG\r", "MODE 2xx", "last without newline"}));
    EXPECT_EQ(RunProgress::readScript(dir.write("empty.txt", "")), std::vector<std::string>{});
    // /tmp exists but is a folder, so a check that the path exists would not be enough to refuse
    // it.
    for (const std::string& bad : {dir.file("missing.txt"), std::string("/tmp")}) {
        SCOPED_TRACE(bad);
        try {
            RunProgress::readScript(bad);
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "[ERROR_MESSAGE]The script '" + bad + "' cannot be read");
        }
    }
}

}  // namespace
