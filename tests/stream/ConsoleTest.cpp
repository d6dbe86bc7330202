// Console: the message routine, the log copy, the byte trace and the speed report.

#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "stream/Console.h"
#include "support/FileSizeLimit.h"
#include "support/ReadFile.h"
#include "util/Util.h"

namespace fs = boost::filesystem;

namespace {

// The escape \e is an extension of GCC and Clang, not standard C++.
const std::string RED = "\e[0;31m";
const std::string GREEN = "\e[1;32m";
const std::string WHITE = "\e[97m";
const std::string RESET = "\e[0m";
// logged() cuts off exactly this many characters, so every log it reads must have been opened with
// this header.
const std::string HEADER = "header\n";

// Gives each test its own directory and two streams that stand in for the terminal. A console in
// colour writes a reset when it is destroyed, so the streams must outlive it; they do, because a
// test's local consoles go before the fixture's members.
class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each % becomes a random hex digit, which keeps test processes running at the same time
        // out of each other's files.
        dir = fs::temp_directory_path() / fs::unique_path("trelvo-console-%%%%-%%%%-%%%%");
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // A console in colour whose log is open and holds only HEADER so far; what earlier
    // consoles wrote (their reset at the end) is dropped.
    std::unique_ptr<Console> loggedConsole(const std::string& name) {
        take();
        auto console = std::make_unique<Console>(util, out, progressOut, false, true);
        console->log().setEnabled(true);
        // logged() reads the file named here, so it refers to the console made last. It does so
        // while that console still has the log open, which means a line has to reach the file
        // before write() returns.
        logPath = (dir / name).string();
        // EXPECT is used because ASSERT can't be used in a function that returns a value.
        EXPECT_TRUE(console->log().open(logPath, HEADER));
        return console;
    }
    // What the log holds after its header.
    std::string logged() const { return readFile(logPath).substr(HEADER.size()); }
    // Empties the stream as it reads it, so each check sees just what was written since the
    // previous call.
    std::string take() {
        std::string text = out.str();
        out.str("");
        return text;
    }

    Util util;
    fs::path dir;
    std::string logPath;
    std::ostringstream out;
    std::ostringstream progressOut;
};

// ------------------------------------------------------------------ message routine

TEST_F(ConsoleTest, MessageRoutineColoursQuietAndLog) {
    struct Case {
        std::string message;
        bool indent;
        bool quiet;
        std::string console;  // exact console bytes
        std::string log;      // exact log bytes after the header
    };
    const std::vector<Case> cases = {
        // success: prefix removed in both places, green then white
        {"[SUCCESS_MESSAGE]Done", true, false, GREEN + "\tDone\n" + WHITE, "\tDone\n"},
        // prefix test ignores letter case
        {"[success_message]Done", false, false, GREEN + "Done\n" + WHITE, "Done\n"},
        // errors keep their prefix and are shown even when quiet
        {"[ERROR_MESSAGE]Bad", false, false, RED + "[ERROR_MESSAGE]Bad\n" + WHITE,
         "[ERROR_MESSAGE]Bad\n"},
        {"[ERROR_MESSAGE]Bad", true, true, RED + "\t[ERROR_MESSAGE]Bad\n" + WHITE,
         "\t[ERROR_MESSAGE]Bad\n"},
        {"[Ack_Error_Message]Nak", true, true, RED + "\t[Ack_Error_Message]Nak\n" + WHITE,
         "\t[Ack_Error_Message]Nak\n"},
        // plain messages: white first; quiet hides them from the console only
        {"Hello", true, false, WHITE + "\tHello\n", "\tHello\n"},
        {"Hello", false, true, "", "Hello\n"},
        {"[SUCCESS_MESSAGE]Done", true, true, "", "\tDone\n"},
        // a cut prefix is a plain message
        {"[SUCCESS_MESSAG", false, false, WHITE + "[SUCCESS_MESSAG\n", "[SUCCESS_MESSAG\n"},
        // a name with controls in it sends none to the terminal, nor into the log
        {"Read Txt File  : /x/a\x1b[2J\a.txt", true, false,
         WHITE + "\tRead Txt File  : /x/a\\x1b[2J\\x07.txt\n",
         "\tRead Txt File  : /x/a\\x1b[2J\\x07.txt\n"},
        {"[ERROR_MESSAGE]Dump /x/\x1b]0;t\a.txt.partial", false, false,
         RED + "[ERROR_MESSAGE]Dump /x/\\x1b]0;t\\x07.txt.partial\n" + WHITE,
         "[ERROR_MESSAGE]Dump /x/\\x1b]0;t\\x07.txt.partial\n"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(index) + ": " + c.message);
        auto console = loggedConsole("msg" + std::to_string(index++) + ".log");
        console->setQuiet(c.quiet);
        console->write(c.message, c.indent);
        EXPECT_EQ(take(), c.console);
        EXPECT_EQ(logged(), c.log);
    }
}

TEST_F(ConsoleTest, KindsAndTheCountOfErrorLines) {
    struct Case {
        std::string message;
        Console::Kind kind;
    };
    const std::vector<Case> cases = {
        {"[SUCCESS_MESSAGE]ok", Console::Kind::Success},
        {"[ERROR_MESSAGE]bad", Console::Kind::Error},
        {"[ack_error_message]nak", Console::Kind::Error},
        {"plain", Console::Kind::Plain},
        {" [ERROR_MESSAGE]indented by the text", Console::Kind::Plain},  // only a leading prefix
        {"", Console::Kind::Plain},
    };
    Console console(util, out, progressOut, false, true);
    console.setQuiet(true);  // quiet hides lines, but an error line still counts
    unsigned errors = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(console.kindOf(c.message), c.kind);
        console.write(c.message, false);
        // The comparison adds 1 for an error and 0 otherwise. The console lives through the whole
        // loop, so its count is compared with a running total and not with a value per case.
        errors += c.kind == Console::Kind::Error;
        EXPECT_EQ(console.errorLineCount(), errors);
    }
    // Guards the table itself: without error cases the loop would pass and prove nothing about
    // counting.
    EXPECT_EQ(errors, 2u);
}

// Each console sits in its own block so that it is destroyed before take() reads the stream. Only
// then can the check see whether a reset was written at the end.
TEST_F(ConsoleTest, WithoutColourNoEscapeIsWrittenAndNoneIsReset) {
    {
        Console console(util, out, progressOut, false, false);
        console.write("[ERROR_MESSAGE]Bad", true);
        console.write("[SUCCESS_MESSAGE]Done", false);
        std::vector<uint8_t> tx = {0x80};
        // There is no received buffer here, so the trace consists of the line of sent bytes alone.
        console.traceExchange(&tx, nullptr, 0, 0, 0, 0);
    }
    EXPECT_EQ(take(), "\t[ERROR_MESSAGE]Bad\nDone\n\t[80] \n");
    {
        Console console(util, out, progressOut, false, true);
        console.write("plain", false);
    }
    EXPECT_EQ(take(), WHITE + "plain\n" + RESET);  // the attributes are reset at the end
}

TEST_F(ConsoleTest, DisabledLogTakesNothingAndFailedOpenLeavesNoneOpen) {
    auto console = loggedConsole("off.log");
    console->log().setEnabled(false);
    console->write("hidden", false);
    console->log().setEnabled(true);
    console->write("shown", false);
    EXPECT_EQ(logged(), "shown\n");
    EXPECT_EQ(console->log().path(), logPath);

    // The parent directory does not exist, so the file can't be created. The failed attempt also
    // gives up the log that was open before: the later write adds nothing to it. logPath still
    // names that first log, which is why logged() can show this.
    EXPECT_FALSE(console->log().open((dir / "missing" / "x.log").string(), HEADER));
    EXPECT_FALSE(console->log().isWritable());
    console->write("after", false);
    EXPECT_EQ(logged(), "shown\n");
}

// A log is always a new file: a name that is taken, by a file or by a link planted there, is
// left as it is and the next free name is used.
TEST_F(ConsoleTest, ALogNeverReplacesOrFollowsWhatIsAtItsName) {
    const fs::path first = dir / "s_2024Mar07_090503.log";
    writeFile(first.string(), "earlier run\n");
    const fs::path victim = dir / "victim";
    writeFile(victim.string(), "precious\n");
    fs::create_symlink(victim, dir / "s_2024Mar07_090503_2.log");
    Console console(util, out, progressOut, false, false);
    console.log().setEnabled(true);
    ASSERT_TRUE(console.log().open(first.string(), HEADER));
    console.write("line", false);
    EXPECT_EQ(console.log().path(), (dir / "s_2024Mar07_090503_3.log").string());
    EXPECT_EQ(readFile(console.log().path()), HEADER + "line\n");
    EXPECT_EQ(readFile(first.string()), "earlier run\n");
    EXPECT_EQ(readFile(victim.string()), "precious\n");
    EXPECT_TRUE(fs::is_symlink(dir / "s_2024Mar07_090503_2.log"));
}

// ------------------------------------------------------------------ verbose trace

std::string items(const std::string& open, const std::string& close, int from, int count) {
    // Builds the expected text for consecutive byte values, each followed by a space: items("[",
    // "]", 0, 2) gives "[00] [01] ".
    std::string text;
    for (int i = from; i < from + count; ++i) {
        // Two hex digits and the terminating zero, enough for values up to 0xff.
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", i);
        text += open + hex + close + " ";
    }
    return text;
}

// The console shows every item after a white escape; the log has the bare items.
std::string whiteItems(const std::string& plain) {
    // Turns the log text of a trace into its console text, so "\t[80] \n" gets the escape between
    // the tab and the bracket. It marks every opening bracket, so it suits traces only and not
    // messages with a prefix.
    std::string text;
    for (char c : plain) {
        if (c == '[' || c == '<') {
            text += WHITE;
        }
        text += c;
    }
    return text;
}

// A refused write (as on a full disk): the log takes nothing more, and the console says so
// once, as an error line.
TEST_F(ConsoleTest, ALogThatCannotBeWrittenIsNamedOnce) {
    const std::string full = (dir / "full.log").string();
    const std::string failed =
        "\t[ERROR_MESSAGE]Writing the log " + full + " failed: File too large!\n";
    std::vector<uint8_t> sent = {0x01};
    struct Case {
        std::string title;
        std::function<void(Console&)> first;  // what meets the failed log first
        std::string shown;                    // on the console before the error line
    };
    const std::vector<Case> cases = {
        {"message", [](Console& c) { c.write("line", true); }, "\tline\n"},
        {"trace",
         [&sent](Console& c) { c.traceBytes(&sent, 0, 1, Console::Direction::Sent, 0, 0); },
         "\t[01] \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        take();
        Console console(util, out, progressOut, false, false);
        console.log().setEnabled(true);
        const support::FileSizeLimit limit(HEADER.size());  // the header fits, nothing more
        ASSERT_TRUE(console.log().open(full, HEADER));
        c.first(console);
        EXPECT_EQ(take(), c.shown + failed);
        EXPECT_EQ(console.errorLineCount(), 1u);
        console.write("next", true);
        console.log().close();
        console.reportLogFailure();
        EXPECT_EQ(take(), "\tnext\n");
        EXPECT_EQ(console.errorLineCount(), 1u);
        EXPECT_EQ(readFile(full), HEADER);
        fs::remove(full);
    }
}

// After every 16th item the line is broken and a new tab is written at once, so exactly 16 items
// leave a line with only a tab, while a 17th item fills that line. An empty sent packet gives a
// bare newline without a tab, and a received window of no bytes gives no line at all.
TEST_F(ConsoleTest, TraceFormat) {
    struct Case {
        std::string title;
        std::vector<uint8_t> tx;
        std::vector<uint8_t> rx;
        // rxStart and rxCount choose the received bytes to show: 2 and 2 pick indexes 2 and 3.
        // maskFrom and maskCount choose the sent bytes to hide in the same way: 1 and 2 print
        // indexes 1 and 2 as [**].
        uint32_t rxStart, rxCount, maskFrom, maskCount;
        std::string log;
    };
    std::vector<uint8_t> seventeen;
    for (uint8_t i = 0; i < 17; ++i) {
        seventeen.push_back(i);
    }
    const std::vector<uint8_t> sixteen(seventeen.begin(), seventeen.begin() + 16);
    const std::vector<Case> cases = {
        {"two sent bytes", {0x80, 0x01}, {}, 0, 0, 0, 0, "\t[80] [01] \n"},
        {"16 items end with a line of only a tab",
         sixteen,
         {},
         0,
         0,
         0,
         0,
         "\t" + items("[", "]", 0, 16) + "\n\t\n"},
        {"17 items",
         seventeen,
         {},
         0,
         0,
         0,
         0,
         "\t" + items("[", "]", 0, 16) + "\n\t" + items("[", "]", 16, 1) + "\n"},
        {"received window",
         {0x19},
         {0x00, 0x01, 0x02, 0x3b, 0x04},
         2,
         2,
         0,
         0,
         "\t[19] \n\t<02> <3b> \n"},
        // secrets: sent items in the mask range are hidden; received bytes never are
        {"masked items",
         {0x10, 0x11, 0x12, 0x13},
         {0xaa, 0xbb},
         0,
         2,
         1,
         2,
         "\t[10] [**] [**] [13] \n\t<aa> <bb> \n"},
        {"empty sent packet", {}, {}, 0, 0, 0, 0, "\n"},
        {"window past the end of the buffer stops at its end",
         {0x01},
         {0x0a, 0x0b},
         1,
         5,
         0,
         0,
         "\t[01] \n\t<0b> \n"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        auto console = loggedConsole("v" + std::to_string(index++) + ".log");
        console->traceExchange(&c.tx, &c.rx, c.rxStart, c.rxCount, c.maskFrom, c.maskCount);
        EXPECT_EQ(logged(), c.log);
        // The console text is derived from the log text, so the two may differ in nothing but the
        // colour escapes.
        EXPECT_EQ(take(), whiteItems(c.log));
    }
}

TEST_F(ConsoleTest, QuietTraceReachesTheLogOnly) {
    auto console = loggedConsole("q.log");
    console->setQuiet(true);
    const std::vector<uint8_t> tx = {0x01};
    const std::vector<uint8_t> rx = {0x02};
    console->traceExchange(&tx, &rx, 0, 1, 0, 0);
    // Stays empty because the console is still alive; its reset would be written only when it is
    // destroyed.
    EXPECT_EQ(take(), "");
    EXPECT_EQ(logged(), "\t[01] \n\t<02> \n");
}

// ------------------------------------------------------------------ speed report

TEST_F(ConsoleTest, SpeedReportLines) {
    struct Case {
        double seconds;
        uint32_t bytes;
        bool isRead;
        std::string first;
        std::string second;
    };
    const std::vector<Case> cases = {
        {0.5, 4096, false, "Time elapsed of writing 4096 bytes : 0.5 seconds",
         "Speed of writing data :8(kB/s)"},
        {0.5, 4096, true, "Time elapsed of reading 4096 bytes : 0.5 seconds",
         "Speed of reading data : 8(kB/s)"},
        {0.0, 100, false, "Time elapsed of writing 100 bytes : 0 seconds",
         "Speed of writing data :0(kB/s)"},
        {0.0, 0, true, "Time elapsed of reading 0 bytes : 0 seconds",
         "Speed of reading data : 0(kB/s)"},
        // four significant digits: 1024 / 1024 / 1.23456 = 0.81000...
        {1.23456, 1024, false, "Time elapsed of writing 1024 bytes : 1.235 seconds",
         "Speed of writing data :0.81(kB/s)"},
        {12345.6, 0, true, "Time elapsed of reading 0 bytes : 1.235e+04 seconds",
         "Speed of reading data : 0(kB/s)"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        auto console = loggedConsole("t" + std::to_string(index++) + ".log");
        console->speedReport(c.seconds, c.bytes, c.isRead);
        EXPECT_EQ(logged(), "\t" + c.first + "\n\t" + c.second + "\n");
        // Each of the two lines is a success message of its own, which is why white and green
        // follow each other directly between them.
        EXPECT_EQ(take(),
                  GREEN + "\t" + c.first + "\n" + WHITE + GREEN + "\t" + c.second + "\n" + WHITE);
    }
}

}  // namespace
