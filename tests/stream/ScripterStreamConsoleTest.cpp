// The front's own work: messages before the log, banner and script, file-name resolution,
// the log file's name and place, the trace switch.

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "stream/ScripterStream.h"
#include "support/CoutCapture.h"
#include "support/ReadFile.h"
#include "util/UsageError.h"
#include "util/Util.h"

namespace fs = boost::filesystem;

namespace {

// Ordinary messages start with WHITE. An error starts with RED and ends with WHITE, so that later
// output is not left red.
const std::string RED = "\e[0;31m";
const std::string WHITE = "\e[97m";
// The parentheses matter: with braces the string would hold just two characters, the one with code
// 57 and a hyphen.
const std::string HYPHENS(57, '-');

std::string readAll(const fs::path& path) { return readFile(path.string()); }

// The file is closed when the local stream goes out of scope, so the text is on disk before the
// code under test opens it.
void writeAll(const fs::path& path, const std::string& text) {
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << text;
}

// Formats the start time independently of the stream: "%Y%b%d_%H%M%S" in the C locale.
std::string stamp(const boost::posix_time::ptime& time, const char* format) {
    // The conversion drops fractions of a second, so the result depends only on whole seconds of
    // the stream's stored start time and not on when the test calls it.
    std::tm parts = boost::posix_time::to_tm(time);
    char text[64];
    std::strftime(text, sizeof text, format, &parts);
    return text;
}

// Gives each test an empty directory of its own and captured console output, and puts the
// process's working directory back afterwards.
class StreamConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("NO_COLOR");  // these tests compare the colour escapes
        // Each percent sign becomes a random hexadecimal digit, which keeps test processes running
        // at the same time out of each other's files.
        dir = fs::temp_directory_path() / fs::unique_path("trelvo-stream-%%%%-%%%%-%%%%");
        fs::create_directories(dir);
        // The directory has to exist before it can be made canonical. Resolving symbolic links
        // matters because expected paths are compared with ones built from the current directory,
        // which the system reports resolved.
        dir = fs::canonical(dir);
        previousDir = fs::current_path();
    }
    void TearDown() override {
        // Leave the directory before deleting it; otherwise the process would stand in a directory
        // that no longer exists, and the next test's SetUp could not read its current path.
        fs::current_path(previousDir);
        fs::remove_all(dir);
    }
    // A script-mode stream whose log is open beside a script of the given name.
    std::unique_ptr<ScripterStream> loggedStream(const std::string& scriptName, fs::path* logPath) {
        // The script may be empty but must exist, since startScripter throws for a file it cannot
        // open.
        writeAll(dir / scriptName, "");
        auto stream = std::make_unique<ScripterStream>(&util, false);
        const std::string full = (dir / scriptName).string();
        const std::string scriptPath = stream->startScripter(full.c_str());
        // The log's place and name come from the path startScripter returned, so the two calls
        // must run in this order.
        stream->initLogTxtFile(true, scriptPath);
        std::string base = (dir / scriptName).string();
        // Rebuilds the log name separately from the stream's own code: q.txt becomes q, then an
        // underscore, the start time and .log.
        const size_t dot = base.rfind(".txt");
        if (dot != std::string::npos) {
            base.erase(dot, 4);
        }
        *logPath = base + "_" + stamp(stream->retStartTime(), "%Y%b%d_%H%M%S") + ".log";
        // Throws away the banner, so that a test sees only the output of its own calls.
        capture.take();
        return stream;
    }
    // The text a script-mode log must begin with. It has no colour escapes, unlike the same lines
    // on the console.
    std::string header(const ScripterStream& stream, const std::string& scriptPath) const {
        return HYPHENS + "\nTrelvo 3.2.1\nPC software for BSL programming\n" +
               stamp(stream.retStartTime(), "%Y-%b-%d %H:%M:%S") + "\n" + HYPHENS + "\n" +
               "Input file script is : " + scriptPath + "\n";
    }

    Util util;
    fs::path dir;
    fs::path previousDir;
    CoutCapture capture;
};

// ------------------------------------------------------------------ message routine

TEST_F(StreamConsoleTest, MessagesBeforeTheLogReachTheConsoleOnly) {
    ScripterStream stream(&util, true);
    stream.writeLogFile("Hello", false);
    // The console gets the colour in front and a newline behind; the caller passes neither.
    EXPECT_EQ(capture.take(), WHITE + "Hello\n");
    for (const auto& entry : fs::directory_iterator(dir)) {
        ADD_FAILURE() << "unexpected file " << entry.path();
    }
}

TEST_F(StreamConsoleTest, QuietSwitchIsKept) {
    ScripterStream stream(&util, true);
    EXPECT_FALSE(stream.getEnQuiet());
    stream.setEnQuiet(true);
    EXPECT_TRUE(stream.getEnQuiet());
    // This reports the second constructor argument, which selects command-line mode.
    EXPECT_TRUE(stream.retCliMode());
}

// ------------------------------------------------------------------ banner and script

TEST_F(StreamConsoleTest, CommandLineModePreparesHeaderWithoutPrinting) {
    fs::current_path(dir);
    ScripterStream stream(&util, true);
    // In this mode a null name causes no prompt. The result is the current directory plus a last
    // component that only stands where a script's name would be: getThePathFile replaces it, so
    // a.txt against /tmp/w/addition gives /tmp/w/a.txt.
    EXPECT_EQ(stream.startScripter(nullptr), dir.string() + "/addition");
    EXPECT_EQ(capture.take(), "");
    stream.showHeaderFileStatus();
    const std::string time = stamp(stream.retStartTime(), "%Y-%b-%d %H:%M:%S");
    // The whole header goes out as one message, hence a single colour escape and two newlines at
    // the end: the header's own and the one added to every message.
    EXPECT_EQ(capture.take(), WHITE + HYPHENS +
                                  "\nTrelvo 3.2.1\nPC software for BSL programming\n" + time +
                                  "\n" + HYPHENS + "\n\n");
}

TEST_F(StreamConsoleTest, ScriptModePrintsBannerAndOpensTheScript) {
    writeAll(dir / "flash.txt", "LOG\n");
    ScripterStream stream(&util, false);
    const std::string name = (dir / "flash.txt").string();
    const std::string scriptPath = stream.startScripter(name.c_str());
    // An absolute name gets one more slash in front, so the path begins with two. Linux opens it
    // as the same file.
    EXPECT_EQ(scriptPath, "/" + name);
    const std::string time = stamp(stream.retStartTime(), "%Y-%b-%d %H:%M:%S");
    // In script mode each banner line is a message of its own, so the colour escape comes before
    // each of the six lines.
    EXPECT_EQ(capture.take(), WHITE + HYPHENS + "\n" + WHITE + "Trelvo 3.2.1\n" + WHITE +
                                  "PC software for BSL programming\n" + WHITE + time + "\n" +
                                  WHITE + HYPHENS + "\n" + WHITE +
                                  "Input file script is : " + scriptPath + "\n");
    ASSERT_TRUE(stream.getLine());
    EXPECT_EQ(stream.retStringCommand(), "LOG");
}

TEST_F(StreamConsoleTest, RelativeScriptNameResolvesAgainstTheCurrentDirectory) {
    fs::create_directories(dir / "sub");
    writeAll(dir / "sub" / "s.txt", "X\n");
    fs::current_path(dir);
    ScripterStream stream(&util, false);
    // The C++ literal holds one backslash, which must be turned into a slash before the file is
    // opened. An unconverted name would not be found, and startScripter would throw.
    EXPECT_EQ(stream.startScripter("sub\\s.txt"), dir.string() + "/sub/s.txt");
}

TEST_F(StreamConsoleTest, PromptedNameIsCutAtTheBlank) {
    // The file is named my, without the rest of what is typed, and its content later proves that
    // this is the file that was opened.
    writeAll(dir / "my", "FIRST\n");
    std::istringstream input((dir / "my").string() + " script.txt\n");
    // cin reads from the local string until its own buffer is put back. That must happen before
    // the string goes out of scope, so the call is wrapped to keep an exception from skipping it.
    std::streambuf* oldIn = std::cin.rdbuf(input.rdbuf());
    ScripterStream stream(&util, false);
    std::string scriptPath;
    EXPECT_NO_THROW(scriptPath = stream.startScripter(nullptr));
    std::cin.rdbuf(oldIn);
    EXPECT_EQ(scriptPath, "/" + (dir / "my").string());
    // The prompt is 33 characters long including its newline. Only this beginning is compared,
    // because the banner follows it.
    EXPECT_EQ(capture.take().substr(0, WHITE.size() + 33),
              WHITE + "Enter the name of file script : \n");
    ASSERT_TRUE(stream.getLine());
    EXPECT_EQ(stream.retStringCommand(), "FIRST");
}

// The names cover a missing file, a directory and an empty name. The directory needs its own case
// because Linux lets a directory be opened for reading, so a successful open does not prove there
// is a script.
TEST_F(StreamConsoleTest, ScriptThatCannotBeOpenedIsRefused) {
    fs::create_directories(dir / "folder.txt");
    const std::vector<std::string> names = {(dir / "missing.txt").string(),
                                            (dir / "folder.txt").string(), ""};
    for (const std::string& name : names) {
        SCOPED_TRACE("script name '" + name + "'");
        ScripterStream stream(&util, false);
        try {
            stream.startScripter(name.c_str());
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "File Scripter is not available...");
        }
        // A refused stream must yield no line at all, not even the single empty one that an empty
        // script gives.
        EXPECT_FALSE(stream.getLine());
    }
}

TEST_F(StreamConsoleTest, EndOfInputAtThePromptRefusesTheRun) {
    std::istringstream input("");
    std::streambuf* oldIn = std::cin.rdbuf(input.rdbuf());
    fs::current_path(dir);  // an empty name must not open the current directory
    ScripterStream stream(&util, false);
    // No name is a usage error, not a script that cannot be opened.
    EXPECT_THROW(stream.startScripter(nullptr), UsageError);
    std::cin.rdbuf(oldIn);
    std::cin.clear();
}

TEST_F(StreamConsoleTest, GetLineYieldsEveryLineAndAFinalEmptyOne) {
    struct Case {
        std::string content;
        std::vector<std::string> lines;
    };
    // Text after the last newline counts as a line even when it is empty. Two lines ending in a
    // newline therefore give three results, and an empty script gives one. LineSource differs
    // here: it gives no line for empty input.
    const std::vector<Case> cases = {
        {"LOG\nMODE 5xx UART\n", {"LOG", "MODE 5xx UART", ""}},
        {"LOG\nMODE 5xx UART", {"LOG", "MODE 5xx UART"}},
        {"", {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        writeAll(dir / "s.txt", c.content);
        ScripterStream stream(&util, false);
        const std::string name = (dir / "s.txt").string();
        stream.startScripter(name.c_str());
        std::vector<std::string> lines;
        // The guard ends the loop even if getLine never returns false, so a fault shows as a wrong
        // list and not as a hang.
        for (int guard = 0; guard < 10 && stream.getLine(); ++guard) {
            lines.push_back(stream.retStringCommand());
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_FALSE(stream.getLine());
        stream.closeScriptFile();
    }
}

// ------------------------------------------------------------------ file names

TEST_F(StreamConsoleTest, FileNamesResolveAgainstTheBasePath) {
    struct Case {
        std::string name;
        std::string base;
        std::string expected;
    };
    std::string deepBase;
    std::string deepDir;
    // Builds twelve directories, /c1 to /c12; with the script name the base has thirteen
    // components.
    for (int i = 1; i <= 12; ++i) {
        deepBase += "/c" + std::to_string(i);
    }
    deepDir = deepBase;
    deepBase += "/script.txt";
    // The last component of the base is dropped first, then each leading .. removes one more. For
    // ../fw/app.hex against /home/user/proj/script.txt, script.txt and proj go, leaving
    // /home/user/fw/app.hex. Steps beyond the root have no effect, and an absolute name ignores
    // the base apart from gaining a slash.
    const std::vector<Case> cases = {
        {"image.txt", "/home/user/proj/script.txt", "/home/user/proj/image.txt"},
        {"./out/dump.txt", "/home/user/proj/script.txt", "/home/user/proj/out/dump.txt"},
        {"../fw/app.hex", "/home/user/proj/script.txt", "/home/user/fw/app.hex"},
        {"/tmp/a.hex", "/home/user/proj/script.txt", "//tmp/a.hex"},
        {"../../x.txt", "/a/b/script.txt", "/x.txt"},
        {"../../../x.txt", "/a/b/script.txt", "/x.txt"},           // more steps up than directories
        {"a.txt", "/home/us,er/script.txt", "/home/us/er/a.txt"},  // a comma splits
        {"a.txt", "\\work\\proj\\s.txt", "/work/proj/a.txt"},
        {"a.txt", "/tmp/w/addition", "/tmp/w/a.txt"},
        {"x.txt", deepBase, deepDir + "/x.txt"},  // more than ten components
        {"../x.txt", deepBase, deepDir.substr(0, deepDir.rfind('/')) + "/x.txt"},
    };
    // Resolving names needs no open script or log, so one stream serves all the cases.
    ScripterStream stream(&util, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " against " + c.base);
        EXPECT_EQ(stream.getThePathFile(c.name, c.base), c.expected);
    }
}

// ------------------------------------------------------------------ log file

TEST_F(StreamConsoleTest, LogNameDropsOnlyLowerCaseTxtAndStartsWithTheHeader) {
    struct Case {
        std::string script;
        std::string logBase;
    };
    // The ending is matched by case: FLASH.TXT keeps it and the time stamp follows, giving a log
    // name that begins with FLASH.TXT_.
    const std::vector<Case> cases = {{"flash.txt", "flash"}, {"FLASH.TXT", "FLASH.TXT"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        writeAll(dir / c.script, "");
        std::string name = (dir / c.script).string();
        fs::path logPath;
        {
            ScripterStream stream(&util, false);
            const std::string scriptPath = stream.startScripter(name.c_str());
            stream.initLogTxtFile(true, scriptPath);
            logPath =
                dir / (c.logBase + "_" + stamp(stream.retStartTime(), "%Y%b%d_%H%M%S") + ".log");
            stream.writeLogFile("MODE 5xx UART", false);
            ASSERT_TRUE(fs::exists(logPath)) << logPath;
            // The log is read while the stream still has it open, so each message must have
            // reached the file by the time writeLogFile returns.
            EXPECT_EQ(readAll(logPath), header(stream, scriptPath) + "MODE 5xx UART\n");
        }
        fs::remove(logPath);
    }
}

TEST_F(StreamConsoleTest, LogNameChangesOnlyTheScriptsOwnName) {
    // The directory name also contains .txt. Cutting the first match in the whole path would turn
    // it into mydir, which the last check rules out.
    fs::create_directories(dir / "my.txtdir");
    const fs::path script = dir / "my.txtdir" / "flash.txt";
    writeAll(script, "");
    ScripterStream stream(&util, false);
    stream.initLogTxtFile(true, stream.startScripter(script.string().c_str()));
    EXPECT_TRUE(fs::exists(dir / "my.txtdir" /
                           ("flash_" + stamp(stream.retStartTime(), "%Y%b%d_%H%M%S") + ".log")));
    EXPECT_FALSE(fs::exists(dir / "mydir"));
}

TEST_F(StreamConsoleTest, CommandLineLogLiesInTheCurrentDirectory) {
    fs::current_path(dir);
    ScripterStream stream(&util, true);
    const std::string base = stream.startScripter(nullptr);
    stream.initLogTxtFile(true, base);
    const fs::path logPath =
        dir / ("cli_log_" + stamp(stream.retStartTime(), "%Y%b%d_%H%M%S") + ".log");
    ASSERT_TRUE(fs::exists(logPath));
    // No script is involved, so the header ends at the second row of hyphens, without the line
    // naming the input file.
    EXPECT_EQ(readAll(logPath), HYPHENS + "\nTrelvo 3.2.1\nPC software for BSL programming\n" +
                                    stamp(stream.retStartTime(), "%Y-%b-%d %H:%M:%S") + "\n" +
                                    HYPHENS + "\n");
}

TEST_F(StreamConsoleTest, LogSwitchedOffCreatesNothing) {
    writeAll(dir / "s.txt", "");
    ScripterStream stream(&util, false);
    const std::string name = (dir / "s.txt").string();
    // With false the call must succeed without creating a file, and later messages go to the
    // console alone.
    stream.initLogTxtFile(false, stream.startScripter(name.c_str()));
    stream.writeLogFile("Hello", false);
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1);  // only the script
}

TEST_F(StreamConsoleTest, LogThatCannotBeCreatedIsRefused) {
    writeAll(dir / "s.txt", "");
    ScripterStream stream(&util, false);
    const std::string name = (dir / "s.txt").string();
    stream.startScripter(name.c_str());
    try {
        // The directory in this path does not exist and is not created for the log, so opening the
        // file fails.
        stream.initLogTxtFile(true, (dir / "missing" / "s.txt").string());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to create the log file...");
    }
    capture.take();
    stream.writeLogFile("[ERROR_MESSAGE]after", true);  // still printed, nothing crashes
    // With the error flag set, the text is red and indented by a tab, and white returns after the
    // newline.
    EXPECT_EQ(capture.take(), RED + "\t[ERROR_MESSAGE]after\n" + WHITE);
}

TEST_F(StreamConsoleTest, NothingReachesTheLogAfterItIsClosed) {
    fs::path logPath;
    auto stream = loggedStream("c.txt", &logPath);
    stream->writeLogFile("before", false);
    // Closing affects only the file; the stream stays usable, and the next message must simply not
    // be added to it.
    stream->closeLogFile();
    stream->writeLogFile("after", false);
    const std::string log = readAll(logPath);
    EXPECT_NE(log.find("before\n"), std::string::npos);
    EXPECT_EQ(log.find("after"), std::string::npos);
}

// ------------------------------------------------------------------ verbose trace

TEST_F(StreamConsoleTest, VerboseTraceOffOrQuiet) {
    fs::path logPath;
    auto stream = loggedStream("q.txt", &logPath);
    // Everything beyond this size was written by the calls under test, so the trace can be checked
    // without repeating the header.
    const size_t headerSize = readAll(logPath).size();
    std::vector<uint8_t> tx = {0x01};
    std::vector<uint8_t> rx = {0x02};
    // With the last argument false, the trace reaches neither the console nor the log.
    stream->showVerbose(&tx, &rx, 0, 1, false);
    EXPECT_EQ(capture.take(), "");
    EXPECT_EQ(readAll(logPath).size(), headerSize);
    stream->setEnQuiet(true);
    stream->showVerbose(&tx, &rx, 0, 1, true);
    EXPECT_EQ(capture.take(), "");
    // Quiet silences the console only. Sent bytes appear in square brackets and received ones in
    // angle brackets, each row with a tab in front and a blank before the newline.
    EXPECT_EQ(readAll(logPath).substr(headerSize), "\t[01] \n\t<02> \n");
}

}  // namespace
