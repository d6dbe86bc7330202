/*
 * Feeds RunStream a run's events, one JSON object per line, and checks the step, transfer figures
 * and final result it derives from them. The parser is built with the script's lines and collects
 * text from feed until a newline completes an event; finish handles a last line that has none. A
 * step_begin event moves the step, progress sets the byte counts and run_end fills end(). Input
 * that is not a known event must leave this state unchanged and must not stop later events from
 * being read.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "GangScratch.h"
#include "RunStream.h"

namespace {

// Events number these lines from 1 with comments and empty lines included, while step() counts
// just the commands. RX_PASSWORD is thus index 5 but step 3, and RX_DATA_BLOCK is index 6 but step
// 4.
const std::vector<std::string> SCRIPT = {
    "LOG",
    "MODE 2xx UART 115200 /dev/ttyPLACEHOLDER",
    "// unlock",
    "",
    "RX_PASSWORD\r",  // written with CR LF
    "RX_DATA_BLOCK img.hex",
    "CRC_CHECK 0x4400 0x800 0x1234",
};

const std::string BEGIN =
    R"({"event":"run_begin","t":0.0,"v":1,"program":"Trelvo 3.2.1","mode":"script",)"
    R"("script":"/x/s.txt","device":"/dev/ttyUSB3","pid":42})"
    "\n";

// The arguments go into the JSON without escaping, so they must not contain quotes or backslashes.
std::string stepBegin(unsigned index, const std::string& command, const std::string& text) {
    return R"({"event":"step_begin","t":0.5,"index":)" + std::to_string(index) + R"(,"command":")" +
           command + R"(","text":")" + text + "\"}\n";
}

TEST(RunStream, FollowsTheStepsAndTheirProgress) {
    RunStream e(SCRIPT);
    EXPECT_EQ(e.steps(), 5u);  // comments and empty lines are not steps
    struct Step {
        std::string stream;   // next piece of the stream
        std::string current;  // then: the line shown
        unsigned step;
        unsigned done, total;  // transfer bytes
    };
    // The rows build on each other in one parser. The text of an event is shown in preference to
    // the script's own line, which is how the real device and the masked password appear. Progress
    // figures out of range leave the last good pair, 512 of 2048, in place, and the next step
    // resets both to 0.
    const Step steps[] = {
        {BEGIN, "", 0, 0, 0},
        {stepBegin(1, "LOG", "LOG"), "LOG", 1, 0, 0},
        {stepBegin(2, "MODE", "MODE 2xx UART 115200 /dev/ttyUSB3"),
         "MODE 2xx UART 115200 /dev/ttyUSB3", 2, 0, 0},
        // Half a line waits for its newline.
        {R"({"event":"step_begin","t":1,"index":5,"command":"RX_PASSWORD",)",
         "MODE 2xx UART "
         "115200 /dev/ttyUSB3",
         2, 0, 0},
        {R"("text":"RX_PASSWORD ***"})"
         "\n",
         "RX_PASSWORD ***", 3, 0, 0},
        {stepBegin(6, "RX_DATA_BLOCK", "RX_DATA_BLOCK img.hex") +
             R"({"event":"progress","t":2,"index":6,"done":512,"total":2048})"
             "\n",
         "RX_DATA_BLOCK img.hex", 4, 512, 2048},
        // More done than the total, or negative: not a figure to show.
        {R"({"event":"progress","t":2,"index":6,"done":4096,"total":2048})"
         "\n"
         R"({"event":"progress","t":2,"index":6,"done":-1,"total":2048})"
         "\n",
         "RX_DATA_BLOCK img.hex", 4, 512, 2048},
        {R"({"event":"progress","t":2.2,"index":6,"done":2048,"total":2048,"rate":9.5})"
         "\n",
         "RX_DATA_BLOCK img.hex", 4, 2048, 2048},  // unknown field ignored
        // A new step starts without progress; a step without text shows its command.
        {R"({"event":"step_begin","t":3,"index":7,"command":"CRC_CHECK"})"
         "\n",
         "CRC_CHECK", 5, 0, 0},
    };
    unsigned moves = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.stream);
        e.feed(s.stream);
        EXPECT_EQ(e.currentLine(), s.current);
        EXPECT_EQ(e.step(), s.step);
        EXPECT_EQ(e.done(), s.done);
        EXPECT_EQ(e.total(), s.total);
        EXPECT_GE(e.moves(), moves);
        moves = e.moves();
    }
    // There are five step_begin events, and progress events do not count as moves.
    EXPECT_EQ(moves, 5u);
    // The version comes from the field v of run_begin.
    EXPECT_EQ(e.version(), 1);
    EXPECT_FALSE(e.end().seen);
}

TEST(RunStream, RunEndGivesTheResult) {
    struct Case {
        std::string line;  // the run_end event
        std::string result, firstError, errorClass, log;
        int exit;
    };
    // A null field reads as an empty string, as does one of the wrong type. The exit code must be
    // a number: the quoted "0" gives -1, so it cannot pass for success.
    const Case cases[] = {
        {R"({"event":"run_end","t":9,"result":"ok","exit":0,"errors":0,"first_error":null,)"
         R"("class":null,"seconds":9,"log":"/x/s_ttyUSB3_2024Mar07_090503.log"})",
         "ok", "", "", "/x/s_ttyUSB3_2024Mar07_090503.log", 0},
        {R"({"event":"run_end","t":2,"result":"failed","exit":1,"errors":2,)"
         R"("first_error":"Flash write check failed!","class":"verify","seconds":2,"log":null})",
         "failed", "Flash write check failed!", "verify", "", 1},
        {R"({"event":"run_end","t":2,"result":"interrupted","exit":130,"errors":1,)"
         R"("first_error":"Interrupted","class":"link","seconds":2,"log":null,"extra":[1,2]})",
         "interrupted", "Interrupted", "link", "", 130},
        // Fields of the wrong type count as missing.
        {R"({"event":"run_end","result":7,"exit":"0","first_error":{},"class":[],"log":1})", "", "",
         "", "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        RunStream e(SCRIPT);
        for (const char ch : c.line) e.feed(std::string(1, ch));  // as slowly as it may come
        // The JSON is already complete here, but the newline alone ends an event, so nothing may
        // be reported before finish.
        EXPECT_FALSE(e.end().seen) << "not before its newline";
        e.finish();
        ASSERT_TRUE(e.end().seen);
        EXPECT_EQ(e.end().result, c.result);
        EXPECT_EQ(e.end().exit, c.exit);
        EXPECT_EQ(e.end().firstError, c.firstError);
        EXPECT_EQ(e.end().errorClass, c.errorClass);
        EXPECT_EQ(e.end().log, c.log);
    }
}

TEST(RunStream, WhatIsNotAKnownEventIsIgnored) {
    // The entries cover text that is not JSON, JSON that is not an object, an event name that is
    // unknown, absent or not a string, bytes that are not valid UTF-8, and a line of 2 MiB.
    const std::string ignored[] = {
        "not json at all",
        "{\"event\":\"run_end\",\"result\":\"ok\"",  // cut short
        "[1,2,3]",
        "\"run_end\"",
        R"({"event":"tea_break","t":1})",
        R"({"no_event":"run_end","result":"ok"})",
        R"({"event":7,"result":"ok"})",
        "\xff\xfe{\"event\":\"run_end\"}",
        "",
        std::string(2 << 20, '{'),  // far longer than any event
    };
    // One parser takes all the lines in turn, so a fault left behind by one of them would show in
    // the next.
    RunStream e(SCRIPT);
    for (const auto& line : ignored) {
        SCOPED_TRACE(line.substr(0, 40));
        e.feed(line + "\n");
        EXPECT_FALSE(e.end().seen);
        EXPECT_EQ(e.moves(), 0u);
    }
    // The stream goes on after them.
    e.feed(stepBegin(1, "LOG", "LOG"));
    EXPECT_EQ(e.step(), 1u);
    // A line cut off by its length is dropped whole, even the part after the limit.
    e.feed(std::string(3 << 20, ' ') + R"({"event":"run_end","result":"ok"})" + "\n");
    EXPECT_FALSE(e.end().seen);
    // The same event at a normal length is accepted, which shows that the parser has left the
    // overlong line behind.
    e.feed(R"({"event":"run_end","result":"ok"})");
    e.finish();
    EXPECT_TRUE(e.end().seen);
}

TEST(RunStream, StepsOutsideTheScriptStillMoveOnButNotPastTheEnd) {
    RunStream e({"LOG", "MASS_ERASE"});
    // Neither 0 nor 99 is a line of this two-line script, so each event moves on by one: to 1, to
    // 2, and then it stays at 2. All three still count as moves.
    for (const unsigned index : {0u, 99u, 0u}) e.feed(stepBegin(index, "X", "X"));
    EXPECT_EQ(e.step(), 2u);
    EXPECT_EQ(e.moves(), 3u);
}

TEST(RunStream, ScriptThatCannotBeReadIsRefused) {
    GangScratch dir;
    const std::string path = dir.write("s.txt", "LOG\r\nMODE 2xx\nlast without newline");
    // The carriage return is kept in the line, as in SCRIPT above.
    EXPECT_EQ(RunStream::readScript(path),
              (std::vector<std::string>{"LOG\r", "MODE 2xx", "last without newline"}));
    EXPECT_EQ(RunStream::readScript(dir.write("empty.txt", "")), std::vector<std::string>{});
    // A folder is refused with the same message as a missing file.
    for (const std::string& bad : {dir.file("missing.txt"), std::string("/tmp")}) {
        SCOPED_TRACE(bad);
        try {
            RunStream::readScript(bad);
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "[ERROR_MESSAGE]The script '" + bad + "' cannot be read");
        }
    }
}

}  // namespace
