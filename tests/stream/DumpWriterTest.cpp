// Dump writer: both formats written in pieces, the end of a complete and of a cut-short
// dump, and the checksum field.

#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "stream/DumpWriter.h"
#include "support/ReadFile.h"
#include "util/Util.h"

namespace fs = boost::filesystem;

namespace {

// Writes small dumps into a fresh directory and compares the resulting files with the expected
// text. The dump tests open a DumpWriter, pass it counting bytes, close it and then look at the
// returned line, the file content and, where it matters, the directory listing. close(true) puts a
// complete dump under its own name; a dump marked or closed as incomplete goes to a second name
// and yields an error line. The byte pattern makes a lost, repeated or misplaced byte visible.
std::vector<uint8_t> counting(size_t count, unsigned first = 0) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) {
        bytes.push_back(static_cast<uint8_t>(first + i));
    }
    return bytes;
}

// Gives each test its own directory, removed with its contents afterwards, so names() lists only
// what that test left there.
class DumpWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / fs::unique_path("trelvo-writer-%%%%-%%%%-%%%%");
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    std::set<std::string> names() const {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir)) {
            found.insert(entry.path().filename().string());
        }
        return found;
    }

    Util util;
    fs::path dir;
};

using Format = DumpWriter::Format;

TEST_F(DumpWriterTest, DumpsWrittenInPieces) {
    struct Case {
        std::string title;
        Format format;
        uint32_t start;
        std::vector<size_t> pieces;  // sizes of the write calls, of counting bytes
        std::string dump;
    };
    // In the third row 0x4401 + 16 gives the second record its address 0x4411. Its checksum: 02 +
    // 44 + 11 + 00 + 10 + 11 = 0x78, and 0x100 - 0x78 = 0x88. The last row starts with address
    // record 0001 because 0x1FFF0 does not fit in 16 bits, and needs another, 0002, for the bytes
    // from 0x20000 on.
    const std::vector<Case> cases = {
        // a line is 16 bytes of the dump, however the writes cut it
        {"text, 20 bytes in 3 + 17",
         Format::Text,
         0x4400,
         {3, 17},
         "@4400\n00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n10 11 12 13 \nq\n"},
        {"text, an empty write", Format::Text, 0xAB, {0, 1}, "@AB\n00 \nq\n"},
        // records hold 16 bytes counted from the start, not from multiples of 16
        {"hex, 18 bytes in 1 + 17 from 0x4401",
         Format::IntelHex,
         0x4401,
         {1, 17},
         ":10440100000102030405060708090A0B0C0D0E0F33\n:02441100101188\n:00000001FF\n"},
        // the record reaching 0xFFFF ends there, whichever write brings its last byte
        {"hex across a page in 7 + 25",
         Format::IntelHex,
         0x1FFF0,
         {7, 25},
         ":020000040001F9\n:10FFF000000102030405060708090A0B0C0D0E0F89\n:020000040002F8\n"
         ":10000000101112131415161718191A1B1C1D1E1F78\n:00000001FF\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        DumpWriter writer(util);
        ASSERT_TRUE(writer.open(path("d"), c.format, c.start));
        EXPECT_EQ(writer.format(), c.format);
        size_t done = 0;
        for (size_t piece : c.pieces) {
            // The bytes go on counting across the writes: for pieces 3 and 17 the second round
            // builds 0 to 19 and sends 3 to 19.
            const std::vector<uint8_t> all = counting(done + piece);
            writer.write(std::vector<uint8_t>(all.begin() + static_cast<long>(done), all.end()));
            done += piece;
        }
        EXPECT_EQ(writer.bytesWritten(), done);
        EXPECT_EQ(writer.close(true), "");
        EXPECT_FALSE(writer.isOpen());
        EXPECT_EQ(readFile(path("d")), c.dump);
    }
}

// A cut-short dump goes to "<name>.partial": an older dump of the name is worth more.
TEST_F(DumpWriterTest, CutShortDumpsGoBesideWithoutTheirEndAndReturnTheirErrorLine) {
    struct Case {
        std::string title;
        Format format;
        bool marked;  // markIncomplete(3, 256) then close(true), else close(false)
        std::string dump;
        std::string line;
    };
    const std::string name = path("cut");
    const std::string partial = name + ".partial";
    // The bytes held so far are still written, as a short line or a record of three bytes; only
    // the q or the end record is absent, so a reader of the file can tell it was cut.
    const std::vector<Case> cases = {
        {"text, marked", Format::Text, true, "@4400\n00 01 02 \n",
         "[ERROR_MESSAGE]Dump " + partial + " is incomplete: 3 of 256 bytes were read!"},
        {"hex, marked", Format::IntelHex, true, ":03440000000102B6\n",
         "[ERROR_MESSAGE]Dump " + partial + " is incomplete: 3 of 256 bytes were read!"},
        {"text, closed incomplete", Format::Text, false, "@4400\n00 01 02 \n",
         "[ERROR_MESSAGE]Dump " + partial + " is incomplete: only 3 bytes were read!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        {
            std::ofstream old(name, std::ios::trunc);
            old << "old\n";
        }
        DumpWriter writer(util);
        ASSERT_TRUE(writer.open(name, c.format, 0x4400));
        writer.write(counting(3));
        if (c.marked) {
            // The mark outweighs the argument of close(): close(true) below still has to report 3
            // of 256.
            writer.markIncomplete(3, 256);
        }
        EXPECT_EQ(writer.close(c.marked), c.line);
        EXPECT_EQ(readFile(partial), c.dump);
        EXPECT_EQ(readFile(name), "old\n");
        EXPECT_EQ(names(), (std::set<std::string>{"cut", "cut.partial"}));
        // the mark belonged to that dump: the next one closes complete, in place
        ASSERT_TRUE(writer.open(name, c.format, 0x4400));
        EXPECT_EQ(writer.close(true), "");
        EXPECT_NE(readFile(name), "old\n");
        // Cleared so that the next row's partial file can only come from that row.
        fs::remove(partial);
    }
}

TEST_F(DumpWriterTest, NothingOpenNothingWritten) {
    DumpWriter writer(util);
    EXPECT_EQ(writer.close(true), "");
    writer.markIncomplete(1, 2);  // no dump: nothing to mark
    try {
        writer.write({0x01});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "File to write the file could not be created...");
    }
    // Neither a directory in the file's place nor a missing parent directory may leave the writer
    // open; open() reports both by returning false.
    fs::create_directory(dir / "folder");
    EXPECT_FALSE(writer.open(path("folder"), Format::Text, 0));
    EXPECT_FALSE(writer.open(path("missing/d.txt"), Format::Text, 0));
    EXPECT_FALSE(writer.isOpen());

    // opening again drops the dump still open; its old file stays
    ASSERT_TRUE(writer.open(path("first"), Format::Text, 0));
    writer.write({0x01});
    ASSERT_TRUE(writer.open(path("second"), Format::Text, 0));
    EXPECT_EQ(writer.close(true), "");
    // Neither first nor first.partial is there: the dropped dump leaves nothing under either name.
    EXPECT_EQ(names(), (std::set<std::string>{"folder", "second"}));
}

TEST_F(DumpWriterTest, ChecksumField) {
    DumpWriter writer(util);
    struct Case {
        std::string line;
        std::string field;
    };
    // The field is the two's complement of the byte sum: 03+00+30+00+02+33+7A = 0xE2, and 0x100 -
    // 0xE2 = 0x1E. A sum of zero gives 0x100, of which only the low byte, 00, is kept.
    const std::vector<Case> cases = {
        {":0300300002337A", "1E"},
        {":00000001", "FF"},
        {":0000000000", "00"},
        {":020000040001", "F9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(writer.checkSumField(c.line), c.field);
    }
    try {
        // 15 digits after the colon do not make whole bytes, so the line is refused instead of
        // summed.
        writer.checkSumField(":0300300002337A1");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Hex Line is not valid, no check sum can be calculated!");
    }
}

}  // namespace
