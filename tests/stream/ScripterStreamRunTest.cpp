// Opt-in console and log behaviour of a run: NO_COLOR, the reset at the end, strict mode,
// the log name tag, and the progress line on standard error.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "stream/ScripterStream.h"
#include "support/CoutCapture.h"
#include "support/ReadFile.h"
#include "util/Util.h"

namespace fs = boost::filesystem;

namespace {

const std::string RED = "\e[0;31m";
const std::string WHITE = "\e[97m";
const std::string RESET = "\e[0m";

// Formats a time the way log names carry it. The tests pass the stream's own start time, so the
// expected name does not depend on the clock at the moment of comparison.
std::string stamp(const boost::posix_time::ptime& time) {
    std::tm parts = boost::posix_time::to_tm(time);
    char text[64];
    std::strftime(text, sizeof text, "%Y%b%d_%H%M%S", &parts);
    return text;
}

// Sets (or, with nullptr, removes) an environment variable while it lives.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name(name) {
        // The old value is copied into a string because the pointer from getenv may no longer be
        // valid once the variable is changed. `had` keeps an unset variable apart from an empty
        // one, a difference the destructor has to restore.
        const char* old = std::getenv(name);
        had = old != nullptr;
        if (had) saved = old;
        value == nullptr ? ::unsetenv(name) : ::setenv(name, value, 1);
    }
    ~ScopedEnv() { had ? ::setenv(name, saved.c_str(), 1) : ::unsetenv(name); }
    // A copy would restore the variable a second time, possibly after someone else had changed it.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Held as a pointer, not copied, so the name must outlive the object; the tests pass string
    // literals.
    const char* name;
    bool had = false;
    std::string saved;
};

// Puts `fd` in place of standard error while it lives.
class StderrAs {
public:
    // The original descriptor is duplicated in the initializer, before dup2 replaces it. `fd`
    // stays the caller's to close. This acts on the descriptor only: text written through
    // std::cerr can still be caught by a CerrCapture.
    explicit StderrAs(int fd) : saved(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
    ~StderrAs() {
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    }
    // Two copies would close the same saved descriptor twice.
    StderrAs(const StderrAs&) = delete;
    StderrAs& operator=(const StderrAs&) = delete;

private:
    int saved;
};

// Captures what std::cerr receives while it lives.
class CerrCapture {
public:
    // `buffer` is declared before `old` and is therefore already built when its stream buffer is
    // installed here. The destructor gives std::cerr its own buffer back before `buffer` goes
    // away.
    CerrCapture() : old(std::cerr.rdbuf(buffer.rdbuf())) {}
    ~CerrCapture() { std::cerr.rdbuf(old); }
    CerrCapture(const CerrCapture&) = delete;
    CerrCapture& operator=(const CerrCapture&) = delete;
    std::string take() {
        std::string text = buffer.str();
        buffer.str("");
        return text;
    }

private:
    std::ostringstream buffer;
    std::streambuf* old;
};

// Runs each test in a private directory with an empty script, flash.txt, which is enough for
// startScripter to open and for a log to be placed beside it.
class StreamRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / fs::unique_path("trelvo-run-%%%%-%%%%-%%%%");
        fs::create_directories(dir);
        // Resolves symbolic links in the temporary path, so expected paths are built from the real
        // location. The directory must exist by now, as canonical fails on a missing path.
        dir = fs::canonical(dir);
        previousDir = fs::current_path();
        std::ofstream((dir / "flash.txt").string()) << "";
    }
    void TearDown() override {
        // A test may have moved into `dir`; the process goes back first so that it is not left in
        // a removed directory, which would upset later tests.
        fs::current_path(previousDir);
        fs::remove_all(dir);
    }
    // Makes a stream that runs the script and logs to a file. The order counts: startScripter
    // supplies the path that the log is named from, and the tag has to be set before
    // initLogTxtFile creates the file. Output so far is discarded, so tests see only their own.
    std::unique_ptr<ScripterStream> scriptStream(const std::string& tag = "") {
        auto stream = std::make_unique<ScripterStream>(&util, false);
        const std::string script = (dir / "flash.txt").string();
        const std::string scriptPath = stream->startScripter(script.c_str());
        if (!tag.empty()) {
            stream->setLogNameTag(tag);
        }
        stream->initLogTxtFile(true, scriptPath);
        capture.take();
        return stream;
    }

    Util util;
    fs::path dir;
    fs::path previousDir;
    CoutCapture capture;
};

TEST_F(StreamRunTest, NoColorSetAndNotEmptyWritesNoEscapes) {
    struct Case {
        const char* value;
        bool escapes;
    };
    // Only a non-empty value turns the colours off; an empty NO_COLOR behaves like an unset one.
    const Case cases[] = {{"1", false}, {"", true}, {nullptr, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : std::string("\"") + c.value + "\"");
        {
            // Declared before the stream, so the stream is destroyed first and its closing output
            // still falls under this setting.
            const ScopedEnv env("NO_COLOR", c.value);
            ScripterStream stream(&util, false);
            stream.writeLogFile("[ERROR_MESSAGE]Bad", true);
            stream.writeLogFile("[SUCCESS_MESSAGE]Done", true);
            stream.writeLogFile("plain", false);
            std::vector<uint8_t> tx = {0x80};
            stream.showVerbose(&tx, nullptr, 0, 0, true);
        }
        // Taken after the stream is gone, so that a colour reset written at its end is included in
        // the check.
        const std::string console = capture.take();
        EXPECT_EQ(console.find('\e') != std::string::npos, c.escapes) << console;
        if (!c.escapes) {
            // The success prefix is removed from the printed line while the error prefix stays.
            // Passing true as the second argument puts a tab in front; the plain line was written
            // with false.
            EXPECT_EQ(console, "\t[ERROR_MESSAGE]Bad\n\tDone\nplain\n\t[80] \n");
        }
    }
}

TEST_F(StreamRunTest, ColoursAreResetWhenTheRunEnds) {
    const ScopedEnv env("NO_COLOR", nullptr);
    {
        ScripterStream stream(&util, false);
        stream.writeLogFile("[ERROR_MESSAGE]Bad", false);
    }
    // White follows the error line at once; the final reset comes from destroying the stream at
    // the end of the block.
    EXPECT_EQ(capture.take(), RED + "[ERROR_MESSAGE]Bad\n" + WHITE + RESET);
    {
        ScripterStream stream(&util, false);  // nothing printed: nothing to reset
        stream.setEnQuiet(true);
        stream.writeLogFile("quiet", false);
    }
    EXPECT_EQ(capture.take(), "");
}

TEST_F(StreamRunTest, ErrorLinesArePrintedLoggedAndCountedButNeverStopTheRun) {
    const ScopedEnv env("NO_COLOR", "1");
    auto stream = scriptStream();
    stream->writeLogFile("[SUCCESS_MESSAGE]fine", true);
    stream->writeLogFile("plain", true);
    // Success and plain lines leave the error state untouched.
    EXPECT_FALSE(stream->retErrorLineWritten());
    capture.take();
    unsigned count = 0;
    // The second prefix is in lower case and has a word in front, yet it counts as an error line
    // just the same. The count goes to 1, then 2, and the prefix is printed unchanged.
    for (const std::string message : {"[ERROR_MESSAGE]Bad", "[ack_error_message]Nak"}) {
        SCOPED_TRACE(message);
        EXPECT_NO_THROW(stream->writeLogFile(message, true));  // the caller decides
        EXPECT_EQ(capture.take(), "\t" + message + "\n");
        EXPECT_EQ(stream->retErrorLineCount(), ++count);
    }
    // A run-ending message is an error line whatever its prefix, its text as it is.
    stream->writeErrorLine("File is not available/accessed by other program...", true);
    EXPECT_EQ(capture.take(), "\tFile is not available/accessed by other program...\n");
    EXPECT_EQ(stream->retErrorLineCount(), 3u);
    // The log is read while the stream is still alive, so the lines must have reached the file by
    // now and not only when it closes.
    const std::string log = readFile(stream->retLogFilePath());
    EXPECT_NE(log.find("\t[ERROR_MESSAGE]Bad\n"), std::string::npos);
    EXPECT_NE(log.find("\t[ack_error_message]Nak\n"), std::string::npos);
}

TEST_F(StreamRunTest, AnIncompleteDumpLeavesThePartialDumpInPlace) {
    ScripterStream stream(&util, false);
    const std::string base = (dir / "flash.txt").string();
    stream.initWriteFile("cut.txt", 0x4400u, base);
    stream.writeTxtData({0x01});
    // Must come before closeDumpFile, which then reports the .partial name instead of finishing
    // the dump as cut.txt.
    stream.markDumpIncomplete(1, 16);
    EXPECT_NE(stream.closeDumpFile().find("cut.txt.partial"), std::string::npos);
    std::ifstream in((dir / "cut.txt.partial").string());
    std::stringstream text;
    text << in.rdbuf();
    // The data written so far is kept, but without the q line that ends the complete text images
    // used in these tests.
    EXPECT_EQ(text.str(), "@4400\n01 \n");
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 2);  // the script and the dump, no temporary file
}

TEST_F(StreamRunTest, LogNameTag) {
    {
        // The tag sits between the script's name and the time stamp: flash, board7, then the
        // stamp.
        auto stream = scriptStream("board7");
        // beside the script, named from its path as resolved (hence the doubled slash)
        EXPECT_EQ(
            stream->retLogFilePath(),
            "/" + (dir / ("flash_board7_" + stamp(stream->retStartTime()) + ".log")).string());
        EXPECT_TRUE(fs::exists(stream->retLogFilePath()));
    }
    {
        // A run without a script gets a relative log name, so the working directory is moved to
        // have the log created where TearDown removes it.
        fs::current_path(dir);
        ScripterStream stream(&util, true);
        EXPECT_EQ(stream.retLogFilePath(), "");
        stream.setLogNameTag("run2");
        stream.initLogTxtFile(true, stream.startScripter(nullptr));
        EXPECT_EQ(stream.retLogFilePath(), "cli_log_run2_" + stamp(stream.retStartTime()) + ".log");
        EXPECT_TRUE(fs::exists(dir / stream.retLogFilePath()));
    }
    ScripterStream stream(&util, false);
    // A tag becomes part of a file name, and this one would lead to another directory; it is
    // refused with an exception.
    EXPECT_THROW(stream.setLogNameTag("../up"), std::runtime_error);
}

TEST_F(StreamRunTest, ProgressIsDrawnOnlyOnATerminalAndClearedBeforeMessages) {
    CerrCapture cerr;
    {
        // standard error is a file: nothing is drawn
        const int null = ::open("/dev/null", O_WRONLY);
        // Declared outside the redirection because the stream outlives it: whether to draw is
        // settled while the stream is built, and the calls below run with the usual standard error
        // back in place.
        std::unique_ptr<ScripterStream> stream;
        {
            const StderrAs redirected(null);
            stream = std::make_unique<ScripterStream>(&util, false);
        }
        ::close(null);
        stream->progressStart("Writing a.hex", 1000);
        stream->progressUpdate(250);
        stream->writeLogFile("hello", false);
        stream->progressEnd();
        // Not even the sequence that clears a line may appear, although a message was written and
        // the progress ended.
        EXPECT_EQ(cerr.take(), "");
    }
    // a pseudo-terminal as standard error
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The terminal side can be opened only after access has been granted and the pair unlocked,
    // hence this order.
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    std::unique_ptr<ScripterStream> stream;
    {
        const StderrAs redirected(terminal);
        // Built with a log file, which the last check needs to show that progress text stays out
        // of the log.
        stream = scriptStream();
    }
    ::close(terminal);
    ::close(master);

    stream->progressStart("Writing a.hex", 1000);
    stream->progressUpdate(250);
    // rfind from position 0 compares only the beginning, so whatever follows the percentage is
    // left open. 250 of 1000 bytes is 25%.
    EXPECT_EQ(cerr.take().rfind("\rWriting a.hex 250/1000 bytes  25%", 0), 0u);
    stream->writeLogFile("hello", false);
    // The carriage return and the erase sequence remove the progress line before the message goes
    // to standard output, so the two do not mix on a terminal.
    EXPECT_EQ(cerr.take(), "\r\e[K");
    EXPECT_NE(capture.take().find("hello\n"), std::string::npos);
    stream->progressEnd();
    EXPECT_EQ(cerr.take(), "");  // already cleared

    stream->setEnQuiet(true);  // quiet: no progress either
    stream->progressStart("Reading", 10);
    stream->progressUpdate(10);
    EXPECT_EQ(cerr.take(), "");
    EXPECT_EQ(readFile(stream->retLogFilePath()).find("Writing a.hex"), std::string::npos);
}

TEST_F(StreamRunTest, ReadPositionFollowsTheImage) {
    // The @ ends the last hex escape; a hexadecimal digit in its place would be taken as part of
    // it. The image has 3 + 9 + 3 + 2 = 17 bytes.
    const std::string image = "\xEF\xBB\xBF@4400 01\n02\nq\n";
    std::ofstream((dir / "img.txt").string(), std::ios::binary) << image;
    ScripterStream stream(&util, false);
    stream.setBufferProperties(1, 4, 2, 512);  // a block a byte, so a block a line here
    stream.initReadFile("img.txt", (dir / "flash.txt").string());
    EXPECT_EQ(stream.retReadFileSize(), image.size());
    EXPECT_EQ(stream.retReadFilePosition(), 3u);  // the byte-order mark
    DataBlock block;
    ASSERT_TRUE(stream.imageReader().next(block));
    // The first line is 9 bytes with its line end, so 3 + 9 = 12. The block is full after one byte
    // and is handed out before the next line is read.
    EXPECT_EQ(stream.retReadFilePosition(), 12u);  // and the first line
    ASSERT_TRUE(stream.imageReader().next(block));
    EXPECT_EQ(stream.retReadFilePosition(), 15u);
    // This call consumes the q line, taking the position from 15 to 17, and reports the end
    // instead of a block.
    EXPECT_FALSE(stream.imageReader().next(block));
    EXPECT_EQ(stream.retReadFilePosition(), image.size());
}

}  // namespace
