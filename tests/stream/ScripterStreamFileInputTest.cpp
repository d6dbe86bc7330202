// What any input file may hold: special files, endless lines, a byte-order mark.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "stream/LineSource.h"
#include "stream/ScripterStream.h"
#include "support/CoutCapture.h"
#include "util/Util.h"

namespace fs = boost::filesystem;

namespace {

const std::string BOM = "\xEF\xBB\xBF";
const std::string NOT_AVAILABLE = "File is not available/accessed by other program...";
const std::string SCRIPT_NOT_AVAILABLE = "File Scripter is not available...";

// The three ways a file reaches the stream, each reading the file to its end.
enum class Kind { Image, Custom, Script };

class StreamFileInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / fs::unique_path("trelvo-input-%%%%-%%%%-%%%%");
        fs::create_directories(dir);
        base = (dir / "script.txt").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    void writeFile(const std::string& name, const std::string& text) {
        std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
        out << text;
    }

    // Opens `name` as `kind` and reads it as the interpreter would; returns what was read
    // (image bytes as hex digits, custom bytes, or script lines joined by '|') or the error.
    std::string readAs(Kind kind, const std::string& name) {
        ScripterStream stream(&util, false);
        std::string got;
        try {
            if (kind == Kind::Script) {
                stream.startScripter(path(name).c_str());
                while (stream.getLine()) {
                    got += stream.retStringCommand() + "|";
                }
                return got;
            }
            if (kind == Kind::Custom) {
                stream.initReadCustomCommand(name, base);
                for (uint8_t b : stream.readCustomCommandPacket()) {
                    got += std::to_string(b) + " ";
                }
                return got;
            }
            stream.initReadFile(name, base);
            DataBlock block;
            while (stream.imageReader().next(block)) {
                got += "@" + std::to_string(block.startAddress) + ":";
                for (uint8_t b : block.data) {
                    got += std::to_string(b) + " ";
                }
            }
        } catch (const std::runtime_error& e) {
            got = e.what();
        }
        return got;
    }

    Util util;
    fs::path dir;
    std::string base;
    CoutCapture capture;
};

// A FIFO would block the open (before anything is written to it) and /dev/zero never ends;
// both are refused with the file's own message before they are opened.
TEST_F(StreamFileInputTest, SpecialFilesAreRefusedWithoutBlocking) {
    struct Case {
        std::string title;
        Kind kind;
        std::string name;
        std::function<void(const std::string&)> make;
        std::string error;
    };
    const auto fifo = [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
    const auto zero = [](const std::string& p) { fs::create_symlink("/dev/zero", p); };
    const auto folder = [](const std::string& p) { fs::create_directory(p); };
    const std::vector<Case> cases = {
        {"FIFO as Intel HEX image", Kind::Image, "fifo.hex", fifo, NOT_AVAILABLE},
        {"FIFO as text image", Kind::Image, "fifo.txt", fifo, NOT_AVAILABLE},
        {"/dev/zero as image", Kind::Image, "zero.hex", zero, NOT_AVAILABLE},
        {"FIFO as custom command", Kind::Custom, "fifo-cmd.txt", fifo, NOT_AVAILABLE},
        {"/dev/zero as custom command", Kind::Custom, "zero-cmd.txt", zero, NOT_AVAILABLE},
        {"folder as custom command", Kind::Custom, "folder-cmd.txt", folder, NOT_AVAILABLE},
        {"FIFO as script", Kind::Script, "fifo-script.txt", fifo, SCRIPT_NOT_AVAILABLE},
        {"/dev/zero as script", Kind::Script, "zero-script.txt", zero, SCRIPT_NOT_AVAILABLE},
        {"folder as script", Kind::Script, "folder-script.txt", folder, SCRIPT_NOT_AVAILABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        c.make(path(c.name));
        EXPECT_EQ(readAs(c.kind, c.name), c.error);
    }
}

TEST_F(StreamFileInputTest, LineLongerThanTheLimitIsRefusedNamingTheFile) {
    // A gigabyte without a line end, taking no disk space: reading must stop at the limit.
    struct Case {
        Kind kind;
        std::string name;
    };
    const std::vector<Case> cases = {{Kind::Image, "huge.hex"},
                                     {Kind::Image, "huge.txt"},
                                     {Kind::Custom, "huge-cmd.txt"},
                                     {Kind::Script, "huge-script.txt"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.name, "");
        ASSERT_EQ(::truncate(path(c.name).c_str(), off_t{1} << 30), 0);
        // an absolute script name is shown as resolved, with its doubled slash
        const std::string shown = (c.kind == Kind::Script ? "/" : "") + path(c.name);
        EXPECT_EQ(readAs(c.kind, c.name), "[ERROR_MESSAGE]A line of " + shown + " is longer than " +
                                              std::to_string(LineSource::MAX_LINE_BYTES) +
                                              " bytes!");
        fs::remove(path(c.name));
    }
}

TEST_F(StreamFileInputTest, LineOfExactlyTheLimitIsRead) {
    const std::string head = "@4400 5A";
    const std::string atLimit = head + std::string(LineSource::MAX_LINE_BYTES - head.size(), ' ');
    writeFile("limit.txt", atLimit + "\nq\n");
    EXPECT_EQ(readAs(Kind::Image, "limit.txt"), "@17408:90 ");
    writeFile("over.txt", atLimit + " \nq\n");
    EXPECT_EQ(readAs(Kind::Image, "over.txt"),
              "[ERROR_MESSAGE]A line of " + path("over.txt") + " is longer than " +
                  std::to_string(LineSource::MAX_LINE_BYTES) + " bytes!");
}

TEST_F(StreamFileInputTest, ByteOrderMarkAtTheStartIsSkipped) {
    struct Case {
        Kind kind;
        std::string name;
        std::string text;
        std::string read;
    };
    const std::vector<Case> cases = {
        {Kind::Image, "bom.hex", ":01440000AA11\n:00000001FF\n", "@17408:170 "},
        {Kind::Image, "bom.txt", "@4400 AA\nq\n", "@17408:170 "},
        {Kind::Custom, "bom-cmd.txt", "10 11 q\n", "16 17 "},
        {Kind::Script, "bom-script.txt", "LOG\nMODE\n", "LOG|MODE||"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.name, BOM + c.text);
        EXPECT_EQ(readAs(c.kind, c.name), c.read);
    }
    // only at the very start: elsewhere the three bytes are text like any other
    writeFile("late.txt", "@4400 AA\n" + BOM + "q\n");
    EXPECT_EQ(readAs(Kind::Image, "late.txt"),
              "[ERROR_MESSAGE]Wrong hexadecimal input to be converted to byte :" + BOM + "q");
}

}  // namespace
