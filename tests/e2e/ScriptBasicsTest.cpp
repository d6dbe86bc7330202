// The program's start, banner, script loop and its refusals, run as a user runs them.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "e2e/E2eHarness.h"

using e2e::plain;
using e2e::runTrelvo;
using e2e::TempDir;

namespace {

// Starts the program on small scripts kept in a TempDir and checks its exit status and its output,
// mostly after plain() has taken the colours out. No simulated target is started, so the scripts
// hold only comments or a line that is refused. The tests go from the banner and the echo of a
// good script, through refused and unreadable scripts, to the way the arguments or the prompt
// choose script mode. Exit status 1 stands for a run that failed and 2 for a wrong call.
const std::string HYPHENS(57, '-');

// Puts a backslash before each regex metacharacter, so a path can stand inside a pattern:
// "/tmp/a.txt" becomes "/tmp/a\.txt". In the replacement "$&" is the matched character and the
// backslash before it is literal.
std::string escaped(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

}  // namespace

// A script as it reads on a terminal, where its colours are shown.
const std::vector<std::string> COLOURED = {"TRELVO_COLOR=always"};

TEST(ScriptBasics, CommentsAndEmptyLinesAreEchoedAndNothingElseHappens) {
    TempDir dir;
    // An indented comment is a comment too, wherever its "//" stands.
    const std::string script =
        dir.write("only-comments.txt", "// first\n\n//second\n   \n\r\n  // indented\n\t//tab\n");
    // Colour is asked for so that the white escape can be checked below; the layout is compared on
    // the plain text.
    const auto run = runTrelvo({script}, "", 180, COLOURED);
    EXPECT_EQ(run.exitStatus, 0);
    // regex_match must cover the whole output, so one extra line anywhere fails the test. Only the
    // date and time are left open. The pattern ends with one newline more than the script holds,
    // because the program writes an empty line at the end.
    const std::string expected = escaped(HYPHENS) +
                                 "\nTrelvo 3\\.2\\.1\nPC software for BSL programming\n"
                                 "\\d{4}-[A-Z][a-z]{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\n" +
                                 escaped(HYPHENS) +
                                 "\nInput file script is : " + escaped("/" + script) +
                                 "\n// first\n\n//second\n   \n\r\n  // indented\n\t//tab\n\n";
    EXPECT_TRUE(std::regex_match(plain(run.output), std::regex(expected))) << plain(run.output);
    // Every plain line is written in white.
    EXPECT_NE(run.output.find("\x1b[97m// first\n"), std::string::npos);
    EXPECT_EQ(run.output.find("ERROR"), std::string::npos);
}

TEST(ScriptBasics, RefusalsEndTheRunWithTheirMessageAndTheLineTheyRefused) {
    struct Case {
        const char* script;
        const char* message;  // the output's last lines: the message, then where it stood
    } cases[] = {
        {"// comment\nMASS_ERASE\nMODE 2xx UART 9600 /dev/ttyS0\n",
         "\tPlease configure the MODE command before starting the other commands!\n"
         "\tat line 2: MASS_ERASE\n"},
        {"FLASH_ALL\n", "\tCommand is invalid!\n\tat line 1: FLASH_ALL\n"},
        {"LOG\nLOG\n  VERBOSE\n",
         "\tPlease configure the MODE command before starting the other commands!\n"
         "\tat line 3:   VERBOSE\n"},
        {"MODE \"2xx UART\n", "\t[ERROR_MESSAGE]A double quote is not closed: MODE \"2xx UART\n"
                              "\tThe quote opened at character 6 needs its closing quote before "
                              "the end of the text.\n\tat line 1: MODE \"2xx UART\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        TempDir dir;
        const auto run = runTrelvo({dir.write("s.txt", c.script)});
        EXPECT_EQ(run.exitStatus, 1);
        const std::string out = plain(run.output);
        const std::string tail = c.message;
        // Stops here when the output is shorter than the tail: the unsigned subtraction below
        // would wrap and substr would throw. The later search for "MODE 2xx" cannot hit the
        // unclosed quote case, where a quote stands before 2xx.
        ASSERT_GE(out.size(), tail.size());
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
        // Nothing after the failing line is executed or echoed.
        EXPECT_EQ(out.find("MODE 2xx"), std::string::npos);
    }
}

TEST(ScriptBasics, ATooLongLineIsRefused) {
    TempDir dir;
    std::string line = "SET_PC";
    // The command word counts as a token too: SET_PC and 255 addresses make 256, one more than a
    // line may hold.
    for (int i = 0; i < 255; ++i) line += " 0x4400";
    const auto run = runTrelvo({dir.write("long.txt", line + "\n")}, "", 180, COLOURED);
    EXPECT_EQ(run.exitStatus, 1);
    // Searched in the raw output, so the red escape in front of the message is checked as well.
    EXPECT_NE(
        run.output.find("\x1b[0;31m\t[ERROR_MESSAGE]A script line holds more than 255 tokens!\n"),
        std::string::npos)
        << plain(run.output);
}

TEST(ScriptBasics, AScriptThatCannotBeReadIsNamedWithTheSystemsReason) {
    TempDir dir;
    // A directory with a script's ending: it exists, so the reason must differ from the one for a
    // path that does not.
    const std::string folder = dir.file("folder.txt");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    struct Case {
        std::string script;
        std::string reason;
    } cases[] = {
        {"/nonexistent/dir/flash.txt", "No such file or directory"},
        {folder, "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const auto run = runTrelvo({c.script});
        EXPECT_EQ(run.exitStatus, 1);
        const std::string out = plain(run.output);
        // The banner comes before the file is read, so it appears for an unreadable script too. It
        // puts a slash before the name as given, so the first case shows
        // "//nonexistent/dir/flash.txt".
        EXPECT_NE(out.find("Input file script is : /" + c.script + "\n"), std::string::npos);
        EXPECT_NE(out.find("\tFile Scripter is not available...\n\tCannot read " + c.script +
                           ": " + c.reason + "\n"),
                  std::string::npos)
            << out;
    }
}

// With no argument the program asks for a name, and the empty input ends at once. That is a wrong
// call, status 2, not a script that could not be read, which gives 1.
TEST(ScriptBasics, NoScriptNameAtTheEndOfInputPrintsTheSynopsis) {
    const auto run = runTrelvo({}, "");
    EXPECT_EQ(run.exitStatus, 2);
    const std::string out = plain(run.output);
    // rfind with position 0 matches at the start only, so the prompt must be the first thing
    // written.
    EXPECT_EQ(out.rfind("Enter the name of file script : \n", 0), 0u) << out;
    EXPECT_NE(out.find("No script name: the input ended at the prompt!"), std::string::npos);
    EXPECT_NE(out.find("Usage:\n  trelvo SCRIPT.txt"), std::string::npos) << out;
    EXPECT_EQ(out.find("File Scripter"), std::string::npos) << out;
}

TEST(ScriptBasics, TheNameTypedAtThePromptIsCutAtABlank) {
    TempDir dir;
    const std::string script = dir.write("typed.txt", "// typed\n");
    // The banner must show the name without " ignored words", directly followed by the script's
    // own line, which proves that the file was opened under the cut name.
    const auto run = runTrelvo({}, script + " ignored words\n");
    EXPECT_EQ(run.exitStatus, 0);
    const std::string out = plain(run.output);
    EXPECT_NE(out.find("Input file script is : /" + script + "\n// typed\n"), std::string::npos)
        << out;
}

TEST(ScriptBasics, ModeIsChosenByTheFirstArgument) {
    TempDir dir;
    const std::string script = dir.write("upper.TXT", "// upper case ending\n");
    const std::string noDot = dir.write("scripttxt", "// no dot\n");
    for (const std::string& name : {script, noDot}) {
        SCOPED_TRACE(name);
        const auto run = runTrelvo({name});
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_NE(plain(run.output).find("Input file script is : /" + name + "\n"),
                  std::string::npos);
    }
    // An option never names a script, whatever its value ends in.
    struct Case {
        // The bare word "txt" and a .hex path are neither scripts nor options and give 2.
        // "--write=app.txt" is an accepted option whose image does not exist, so it fails with 1.
        std::string arg;
        int status;
    } cases[] = {{"txt", 2}, {"--device", 0}, {dir.file("a.hex"), 2}, {"--write=app.txt", 1}};  // read as the image to write
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        // The case stands first and -g second, because the first argument is the one that decides.
        const auto run = runTrelvo({c.arg, "-g"});
        EXPECT_EQ(run.exitStatus, c.status) << plain(run.output);
        // Command-line mode prints no script banner.
        EXPECT_EQ(plain(run.output).find("Input file script is"), std::string::npos);
    }
}

TEST(ScriptBasics, ArgumentsAfterTheScriptsNameAreAUsageErrorNamingThem) {
    TempDir dir;
    const std::string script = dir.write("s.txt", "// nothing\n");
    // "--ignored" looks like an option, yet it is reported with the rest and not parsed. The
    // script is valid, so only the extra arguments can stop the run.
    const auto run = runTrelvo({script, "--ignored", "extra"});
    EXPECT_EQ(run.exitStatus, 2);
    const std::string out = plain(run.output);
    EXPECT_NE(out.find("[ERROR_MESSAGE]Arguments after the script's name " + script +
                       ": --ignored extra"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Usage:"), std::string::npos);
    EXPECT_EQ(out.find("Input file script is"), std::string::npos) << "nothing was run";
}
