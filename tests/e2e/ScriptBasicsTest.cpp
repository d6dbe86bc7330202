// The program's start, banner, script loop and its refusals, run as a user runs them.

#include <gtest/gtest.h>

#include <regex>

#include "e2e/E2eHarness.h"

using e2e::plain;
using e2e::runTrelvo;
using e2e::TempDir;

namespace {

// The rule printed above and below the banner. A hyphen is not among the characters that escaped()
// touches, so it goes into the pattern as it stands.
const std::string HYPHENS(57, '-');

// Puts a backslash before each character that has a meaning in a regular expression, so that a
// path matches as literal text: "/a/s.txt" becomes "/a/s\.txt". In the replacement, $& stands for
// the matched character.
std::string escaped(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

}  // namespace

TEST(ScriptBasics, CommentsAndEmptyLinesAreEchoedAndNothingElseHappens) {
    TempDir dir;
    // Besides a truly empty line, this holds one of blanks and one with just a carriage return;
    // both must count as empty and not as invalid commands.
    const std::string script = dir.write("only-comments.txt", "// first\n\n//second\n   \n\r\n");
    const auto run = runTrelvo({script});
    EXPECT_EQ(run.exitStatus, 0);
    // regex_match has to cover the whole output, so one extra line anywhere fails the test. The
    // time is matched by shape because it changes with each run, and the path is shown with a
    // slash put in front of it.
    const std::string expected = escaped(HYPHENS) +
                                 "\nTrelvo 3\\.2\\.1\nPC software for BSL programming\n"
                                 "\\d{4}-[A-Z][a-z]{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\n" +
                                 escaped(HYPHENS) +
                                 "\nInput file script is : " + escaped("/" + script) +
                                 "\n// first\n\n//second\n   \n\r\n\n";
    EXPECT_TRUE(std::regex_match(plain(run.output), std::regex(expected))) << plain(run.output);
    // Every plain line is written in white.
    EXPECT_NE(run.output.find("\x1b[97m// first\n"), std::string::npos);
    EXPECT_EQ(run.output.find("ERROR"), std::string::npos);
}

// Without strict mode a refusal still exits with 0, so the message at the very end of the output
// is what tells it apart. A comment has to start in the first column: two blanks before the
// slashes make the line an invalid command.
TEST(ScriptBasics, RefusalsEndTheRunWithTheirMessage) {
    struct Case {
        const char* script;
        const char* message;  // the last line of the output
    } cases[] = {
        {"// comment\nMASS_ERASE\nMODE 2xx UART 9600 /dev/ttyS0\n",
         "\tPlease configure the MODE command before starting the other commands!"},
        {"  // indented comment\n", "\tCommand is invalid!"},
        {"FLASH_ALL\n", "\tCommand is invalid!"},
        {"LOG\nLOG\nVERBOSE\n",
         "\tPlease configure the MODE command before starting the other commands!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        TempDir dir;
        const auto run = runTrelvo({dir.write("s.txt", c.script)});
        EXPECT_EQ(run.exitStatus, 0);
        const std::string out = plain(run.output);
        // A shorter output would make the subtraction below wrap around and substr throw, so the
        // test stops here instead.
        ASSERT_GE(out.size(), std::string(c.message).size() + 1);
        EXPECT_EQ(out.substr(out.size() - std::string(c.message).size() - 1),
                  std::string(c.message) + "\n");
        // Nothing after the failing line is executed or echoed.
        EXPECT_EQ(out.find("MODE 2xx"), std::string::npos);
    }
}

TEST(ScriptBasics, ATooLongLineIsRefused) {
    TempDir dir;
    std::string line = "SET_PC";
    // The command and 255 addresses make 256 tokens, one more than the limit.
    for (int i = 0; i < 255; ++i) line += " 0x4400";
    const auto run = runTrelvo({dir.write("long.txt", line + "\n")});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_NE(
        run.output.find("\x1b[0;31m\t[ERROR_MESSAGE]A script line holds more than 255 tokens!\n"),
        std::string::npos)
        << plain(run.output);
}

TEST(ScriptBasics, MissingScriptAndEmptyPrompt) {
    {
        const auto run = runTrelvo({"/nonexistent/dir/flash.txt"});
        EXPECT_EQ(run.exitStatus, 0);
        const std::string out = plain(run.output);
        // The path is already absolute, so the added slash shows up doubled.
        EXPECT_NE(out.find("Input file script is : //nonexistent/dir/flash.txt\n"),
                  std::string::npos);
        EXPECT_NE(out.find("\tFile Scripter is not available...\n"), std::string::npos) << out;
    }
    {
        const auto run = runTrelvo({}, "");
        EXPECT_EQ(run.exitStatus, 0);
        const std::string out = plain(run.output);
        // rfind from position 0 can match at the start alone, so the prompt must be the first
        // thing printed.
        EXPECT_EQ(out.rfind("Enter the name of file script : \n", 0), 0u) << out;
        EXPECT_NE(out.find("\tFile Scripter is not available...\n"), std::string::npos) << out;
    }
}

TEST(ScriptBasics, TheNameTypedAtThePromptIsCutAtABlank) {
    TempDir dir;
    const std::string script = dir.write("typed.txt", "// typed\n");
    const auto run = runTrelvo({}, script + " ignored words\n");
    EXPECT_EQ(run.exitStatus, 0);
    const std::string out = plain(run.output);
    // The search spans the banner's path line and the first echoed line, which proves that the
    // shortened name was also opened and read.
    EXPECT_NE(out.find("Input file script is : /" + script + "\n// typed\n"), std::string::npos)
        << out;
}

TEST(ScriptBasics, ModeIsChosenByTheFirstArgument) {
    TempDir dir;
    const std::string script = dir.write("upper.TXT", "// upper case ending\n");
    // The ending is recognised without a dot and, as the name above shows, in upper case.
    const std::string noDot = dir.write("scripttxt", "// no dot\n");
    for (const std::string& name : {script, noDot}) {
        SCOPED_TRACE(name);
        const auto run = runTrelvo({name, "--ignored", "extra"});
        EXPECT_NE(plain(run.output).find("Input file script is : /" + name + "\n"),
                  std::string::npos);
    }
    // The bare word "txt" is not taken as a script name, although it consists of the very letters
    // of the ending.
    for (const std::string& arg :
         {std::string("txt"), std::string("--device"), dir.file("a.hex")}) {
        SCOPED_TRACE(arg);
        const auto run = runTrelvo({arg});
        EXPECT_EQ(run.exitStatus, 0);
        // Command-line mode prints no script banner.
        EXPECT_EQ(plain(run.output).find("Input file script is"), std::string::npos);
    }
}
