// Image readers (Intel HEX and text images) and the custom command reader.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "stream/HexRecords.h"
#include "stream/ScripterStream.h"
#include "support/CoutCapture.h"
#include "util/Util.h"

namespace fs = boost::filesystem;

namespace {

using hex_records::hex2;
using hex_records::record;

std::string data(unsigned address, const std::vector<uint8_t>& bytes) {
    return record(0, address & 0xFFFF, bytes);
}

std::string extended(unsigned upper) { return record(4, 0, {uint8_t(upper >> 8), uint8_t(upper)}); }

using hex_records::END;

// A record line with its last two digits (the checksum) replaced.
std::string withChecksum(std::string line, unsigned checkSum) {
    return line.replace(line.size() - 3, 2, hex2(checkSum));
}

// A record line with its type field replaced and its checksum left as it was.
std::string withType(std::string line, const std::string& type) { return line.replace(7, 2, type); }

// A record line with text between its checksum and its newline.
std::string withTail(std::string line, const std::string& tail) {
    return line.insert(line.size() - 1, tail);
}

std::vector<uint8_t> bytesFrom(unsigned first, size_t count) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) {
        bytes.push_back(static_cast<uint8_t>(first + i * 7));
    }
    return bytes;
}

// Records of `size` bytes covering `total` bytes of bytesFrom(0, total) from `address`.
std::string hexImage(unsigned address, size_t total, size_t size) {
    const std::vector<uint8_t> all = bytesFrom(0, total);
    std::string text;
    for (size_t pos = 0; pos < total; pos += size) {
        const size_t n = std::min(size, total - pos);
        text += data(address + static_cast<unsigned>(pos),
                     std::vector<uint8_t>(all.begin() + static_cast<long>(pos),
                                          all.begin() + static_cast<long>(pos + n)));
    }
    return text;
}

struct Block {
    uint32_t address;
    std::vector<uint8_t> bytes;
    bool operator==(const Block& other) const {
        return address == other.address && bytes == other.bytes;
    }
};

std::ostream& operator<<(std::ostream& out, const Block& block) {
    return out << "{0x" << std::hex << block.address << std::dec << ", " << block.bytes.size()
               << " bytes}";
}

struct ReadOutcome {
    std::vector<Block> blocks;  // every block handed out, in order
    std::string error;          // text of the error that ended the reading, if any
};

class StreamImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("NO_COLOR");  // these tests compare the colour escapes
        dir = fs::temp_directory_path() / fs::unique_path("trelvo-image-%%%%-%%%%-%%%%");
        fs::create_directories(dir);
        base = (dir / "script.txt").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    void writeFile(const std::string& name, const std::string& text) {
        std::ofstream out((dir / name).string(), std::ios::binary | std::ios::trunc);
        out << text;
    }

    // Drives the reader as the receive loop does; never loops for ever.
    ReadOutcome readImage(const std::string& name, const std::string& text, uint16_t perPacket) {
        writeFile(name, text);
        ScripterStream stream(&util, false);
        stream.setBufferProperties(perPacket, 4, 2, 512);
        ReadOutcome outcome;
        try {
            stream.initReadFile(name, base);
            for (int guard = 0; guard < 100000; ++guard) {
                if (stream.retScripterReadStatus() == 0) {
                    if (stream.isTxtFile()) {
                        stream.readTxtFile();
                    } else {
                        stream.readHexFile();
                    }
                    continue;
                }
                DataBlock* block = stream.retDataBlockRead();
                if (block->data.empty()) {
                    break;
                }
                EXPECT_LE(block->data.size(), perPacket) << "block larger than one packet";
                outcome.blocks.push_back({block->startAddress, block->data});
                stream.clearDataBlock();
                if (stream.retReadLineStatus() == 3) {
                    break;
                }
            }
        } catch (const std::runtime_error& e) {
            outcome.error = e.what();
        }
        stream.closeReadFile();
        return outcome;
    }

    std::vector<Block> readGood(const std::string& name, const std::string& text,
                                uint16_t perPacket) {
        ReadOutcome outcome = readImage(name, text, perPacket);
        EXPECT_EQ(outcome.error, "");
        return outcome.blocks;
    }

    Util util;
    fs::path dir;
    std::string base;
    CoutCapture capture;
};

std::vector<uint8_t> slice(const std::vector<uint8_t>& all, size_t from, size_t count) {
    return std::vector<uint8_t>(all.begin() + static_cast<long>(from),
                                all.begin() + static_cast<long>(from + count));
}

// ------------------------------------------------------------------ Intel HEX

TEST_F(StreamImageTest, HexRecordsFillBlocksUpToThePacketSize) {
    struct Case {
        std::string title;
        size_t total;
        size_t recordSize;
        std::vector<std::pair<uint32_t, size_t>> blocks;  // address, size
    };
    const std::vector<Case> cases = {
        {"16-byte records", 640, 16, {{0x4400, 256}, {0x4500, 256}, {0x4600, 128}}},
        // a thirteenth 20-byte record would not fit into 256
        {"20-byte records", 600, 20, {{0x4400, 240}, {0x44F0, 240}, {0x45E0, 120}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const std::vector<Block> blocks =
            readGood("a.hex", hexImage(0x4400, c.total, c.recordSize) + END, 256);
        const std::vector<uint8_t> all = bytesFrom(0, c.total);
        std::vector<Block> expected;
        size_t pos = 0;
        for (const auto& b : c.blocks) {
            expected.push_back({b.first, slice(all, pos, b.second)});
            pos += b.second;
        }
        EXPECT_EQ(blocks, expected);
    }
}

TEST_F(StreamImageTest, HexBlocksEndAtJumpsAndExtendedAddresses) {
    const std::vector<uint8_t> a = bytesFrom(1, 16);
    const std::vector<uint8_t> b = bytesFrom(2, 16);
    struct Case {
        std::string title;
        std::string image;
        std::vector<Block> blocks;
    };
    const std::vector<Case> cases = {
        {"gap upwards", data(0x4400, a) + data(0x4500, b) + END, {{0x4400, a}, {0x4500, b}}},
        {"gap downwards", data(0x4400, a) + data(0x4000, b) + END, {{0x4400, a}, {0x4000, b}}},
        {"extended address between contiguous records",
         data(0x4400, a) + extended(0) + data(0x4410, b) + END,
         {{0x4400, a}, {0x4410, b}}},
        {"extended address sets the upper bits",
         data(0xFFF0, a) + extended(1) + data(0x0000, b) + END,
         {{0xFFF0, a}, {0x10000, b}}},
        {"lower-case digits and CRLF",
         [&] {
             std::string line = data(0x4400, a);
             for (char& ch : line) ch = static_cast<char>(std::tolower(ch));
             line.insert(line.size() - 1, "\r");
             return line + ":00000001ff\r\n";
         }(),
         {{0x4400, a}}},
        {"nothing after the end record is read",
         data(0x4400, a) + END + "garbage\n" + data(0, b),
         {{0x4400, a}}},
        {"empty data record adds nothing", data(0x4400, a) + data(0x4410, {}) + END, {{0x4400, a}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(readGood("a.hex", c.image, 256), c.blocks);
    }
}

TEST_F(StreamImageTest, EndRecordAfterAFullBlockReportsCompletionWithAnEmptyBlock) {
    writeFile("full.hex", hexImage(0x4400, 256, 16) + END);
    ScripterStream stream(&util, false);
    stream.initReadFile("full.hex", base);
    for (int i = 0; i < 16 && stream.retScripterReadStatus() == 0; ++i) {
        stream.readHexFile();
    }
    ASSERT_EQ(stream.retScripterReadStatus(), 1u);
    EXPECT_EQ(stream.retDataBlockRead()->data.size(), 256u);
    EXPECT_EQ(stream.retReadLineStatus(), 2u);
    stream.clearDataBlock();
    EXPECT_EQ(stream.retScripterReadStatus(), 0u);
    stream.readHexFile();
    EXPECT_EQ(stream.retScripterReadStatus(), 1u);
    EXPECT_TRUE(stream.retDataBlockRead()->data.empty());
    EXPECT_EQ(stream.retReadLineStatus(), 3u);
}

TEST_F(StreamImageTest, LongRecordIsCutIntoPacketSizedBlocks) {
    const std::vector<uint8_t> big = bytesFrom(3, 255);
    const std::vector<uint8_t> one = {0xAB};
    std::vector<Block> alone;
    for (size_t pos = 0; pos < 224; pos += 32) {
        alone.push_back({0x8000 + static_cast<uint32_t>(pos), slice(big, pos, 32)});
    }
    std::vector<Block> joined = alone;
    alone.push_back({0x80E0, slice(big, 224, 31)});
    std::vector<uint8_t> last = slice(big, 224, 31);
    last.push_back(0xAB);
    joined.push_back({0x80E0, last});  // a contiguous record joins the rest

    EXPECT_EQ(readGood("long.hex", data(0x8000, big) + END, 32), alone);
    EXPECT_EQ(readGood("long.hex", data(0x8000, big) + data(0x80FF, one) + END, 32), joined);
}

TEST_F(StreamImageTest, LongRecordWithBadChecksumHandsOutNothing) {
    std::string line = data(0x8000, bytesFrom(3, 255));
    line[line.size() - 2] = line[line.size() - 2] == '0' ? '1' : '0';
    const ReadOutcome outcome = readImage("bad.hex", line + END, 32);
    EXPECT_EQ(outcome.error, "[ERROR_MESSAGE]Invalid check sum on the hex line!");
    EXPECT_TRUE(outcome.blocks.empty());
}

TEST_F(StreamImageTest, HexReaderErrors) {
    struct Case {
        std::string title;
        std::string image;
        std::string error;
    };
    std::string badSum = data(0x4400, {0x11, 0x22});
    badSum[badSum.size() - 2] = badSum[badSum.size() - 2] == 'F' ? 'E' : 'F';
    const std::vector<Case> cases = {
        {"no start code", "10440000\n",
         "[ERROR_MESSAGE]Start code of the Hex file is not present!"},
        {"empty line before the end", "\n" + END,
         "[ERROR_MESSAGE]Start code of the Hex file is not present!"},
        {"record type 03", ":020000030000FB\n" + END,
         "[ERROR_MESSAGE]Record type is not valid for the Scripter!"},
        {"bad checksum", badSum + END, "[ERROR_MESSAGE]Invalid check sum on the hex line!"},
        {"data not hexadecimal", ":0244000011ZZ00\n" + END,
         "[ERROR_MESSAGE]Wrong hexadecimal input:ZZ"},
        {"byte count not hexadecimal", ":G1440000AA00\n" + END,
         "[ERROR_MESSAGE]Wrong hexadecimal input:G1"},
        {"fewer than 11 characters", ":0000001\r\n",
         "[ERROR_MESSAGE]Hex line is too short for its fields: :0000001"},
        {"extended address without its digits", ":02000004FA\n" + END,
         "[ERROR_MESSAGE]Hex line is too short for its fields: :02000004FA"},
        {"data cut short", ":10440000AABB\r\n" + END,
         "[ERROR_MESSAGE]Hex line is too short for its fields: :10440000AABB"},
        {"checksum cut short", ":02440000AABBC\n" + END,
         "[ERROR_MESSAGE]Hex line is too short for its fields: :02440000AABBC"},
        // every record's checksum counts, whatever its type
        {"extended address with a wrong checksum",
         withChecksum(extended(1), 0x00) + data(0x4400, {0x11}) + END,
         "[ERROR_MESSAGE]Invalid check sum on the hex line!"},
        {"end record with a wrong checksum", data(0x4400, {0x11}) + ":00000001FE\n",
         "[ERROR_MESSAGE]Invalid check sum on the hex line!"},
        {"data record whose type byte turned into 01", withType(data(0x4400, {0x11, 0x22}), "01"),
         "[ERROR_MESSAGE]Invalid check sum on the hex line!"},
        {"end record with data", data(0x4400, {0x11}) + record(1, 0, {0x00}),
         "[ERROR_MESSAGE]End-of-file record (01) must have a byte count of 00!"},
        {"extended address of four bytes", record(4, 0, {0, 1, 0, 0}) + data(0x4400, {0x11}) + END,
         "[ERROR_MESSAGE]Extended linear address record (04) must have a byte count of 02!"},
        {"text after the checksum", withTail(data(0x4400, {0x11}), "0000") + END,
         "[ERROR_MESSAGE]Unexpected characters after the check sum on the hex line!"},
        {"blank after the checksum", withTail(END, " "),
         "[ERROR_MESSAGE]Unexpected characters after the check sum on the hex line!"},
        {"no end record", hexImage(0x4400, 64, 16),
         "[ERROR_MESSAGE]Image file ends without its end-of-file record (01)!"},
        {"empty file", "", "[ERROR_MESSAGE]Image file ends without its end-of-file record (01)!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const ReadOutcome outcome = readImage("e.hex", c.image, 256);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_TRUE(outcome.blocks.empty());
    }
}

TEST_F(StreamImageTest, MissingEndRecordAfterFullBlocksKeepsOnlyWhatWasHandedOut) {
    const ReadOutcome outcome = readImage("cut.hex", hexImage(0x4400, 272, 16), 256);
    EXPECT_EQ(outcome.error, "[ERROR_MESSAGE]Image file ends without its end-of-file record (01)!");
    ASSERT_EQ(outcome.blocks.size(), 1u);  // the partial second block is not handed out
    EXPECT_EQ(outcome.blocks[0], (Block{0x4400, bytesFrom(0, 256)}));
}

// ------------------------------------------------------------------ text images

TEST_F(StreamImageTest, TextImagesCutIntoBlocks) {
    const std::vector<uint8_t> all = bytesFrom(5, 120);
    std::string lines = "@4400\n";
    for (size_t i = 0; i < all.size(); ++i) {
        lines += hex2(all[i]) + ((i + 1) % 20 == 0 ? "\n" : " ");
    }
    struct Case {
        std::string title;
        std::string image;
        uint16_t perPacket;
        std::vector<Block> blocks;
    };
    const std::vector<Case> cases = {
        {"48-byte blocks across line ends",
         lines + "q\n",
         48,
         {{0x4400, slice(all, 0, 48)}, {0x4430, slice(all, 48, 48)}, {0x4460, slice(all, 96, 24)}}},
        {"address token ends a block",
         "@4400 10 11\n@8000 20 21 22\nq\n",
         256,
         {{0x4400, {0x10, 0x11}}, {0x8000, {0x20, 0x21, 0x22}}}},
        {"address token on the same line",
         "@4400 01 02 @4500 03 q",
         256,
         {{0x4400, {0x01, 0x02}}, {0x4500, {0x03}}}},
        {"address token right after a full block",
         "@4400 01 02 @4500 03 04\nQ\n",
         2,
         {{0x4400, {0x01, 0x02}}, {0x4500, {0x03, 0x04}}}},
        {"tabs, carriage returns, 0x forms and empty lines",
         "@0x4400\t0A\r\n\n0B 0xC0\r\nq\r\n",
         256,
         {{0x4400, {0x0A, 0x0B, 0xC0}}}},
        {"tokens after q are ignored", "@10 AA q ZZ\n@", 256, {{0x10, {0xAA}}}},
        {"only an end mark", "q\n", 256, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(readGood("img.txt", c.image, c.perPacket), c.blocks);
    }
}

TEST_F(StreamImageTest, TextReaderErrors) {
    struct Case {
        std::string title;
        std::string image;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"data before the first address", "10 @4400 q\n",
         "[ERROR_MESSAGE]Data byte before the first address in the image file!"},
        {"address sign alone", "@ 10 q\n",
         "[ERROR_MESSAGE]Address token without a hexadecimal number: @"},
        {"address not hexadecimal", "@zz 10 q\n",
         "[ERROR_MESSAGE]Address token without a hexadecimal number: @zz"},
        {"address prefix alone", "@0x 10 q\n",
         "[ERROR_MESSAGE]Address token without a hexadecimal number: @0x"},
        {"address beyond 32 bits", "@123456789 10 q\n",
         "[ERROR_MESSAGE]Address does not fit in 32 bits: @123456789"},
        {"one-digit byte", "@4400 1 q\n",
         "[ERROR_MESSAGE]Wrong hexadecimal input to be converted to byte :1"},
        {"byte not hexadecimal", "@4400 GG q\n", "[ERROR_MESSAGE]Wrong hexadecimal input:GG"},
        {"no end mark", "@4400 10 11\n",
         "[ERROR_MESSAGE]Image file ends without its end mark (q)!"},
        {"empty file", "", "[ERROR_MESSAGE]Image file ends without its end mark (q)!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const ReadOutcome outcome = readImage("e.txt", c.image, 256);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_TRUE(outcome.blocks.empty());
    }
}

TEST_F(StreamImageTest, MissingEndMarkAfterAFullBlockKeepsOnlyWhatWasHandedOut) {
    std::string image = "@4400\n";
    for (int i = 0; i < 50; ++i) {
        image += "5A ";
    }
    const ReadOutcome outcome = readImage("cut.txt", image + "\n", 48);
    EXPECT_EQ(outcome.error, "[ERROR_MESSAGE]Image file ends without its end mark (q)!");
    ASSERT_EQ(outcome.blocks.size(), 1u);
    EXPECT_EQ(outcome.blocks[0], (Block{0x4400, std::vector<uint8_t>(48, 0x5A)}));
}

TEST_F(StreamImageTest, ReadingAgainAfterTheEndChangesNothing) {
    struct Case {
        std::string name;
        std::string image;
    };
    const std::vector<Case> cases = {{"end.hex", data(0x4400, {0x01}) + END},
                                     {"end.txt", "@4400 01 q\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.name, c.image);
        ScripterStream stream(&util, false);
        stream.initReadFile(c.name, base);
        for (int guard = 0; guard < 10 && stream.retScripterReadStatus() == 0; ++guard) {
            stream.isTxtFile() ? stream.readTxtFile() : stream.readHexFile();
        }
        ASSERT_EQ(stream.retReadLineStatus(), 3u);
        stream.clearDataBlock();
        EXPECT_NO_THROW(stream.isTxtFile() ? stream.readTxtFile() : stream.readHexFile());
        EXPECT_EQ(stream.retScripterReadStatus(), 0u);
        EXPECT_EQ(stream.retReadLineStatus(), 3u);
        EXPECT_TRUE(stream.retDataBlockRead()->data.empty());
    }
}

// ------------------------------------------------------------------ opening images

TEST_F(StreamImageTest, ImageNamesAndOpening) {
    struct Case {
        std::string name;
        bool create;
        std::string error;  // empty: accepted
    };
    fs::create_directories(dir / "folder.hex");
    const std::vector<Case> cases = {
        {"a.HEX", true, ""},
        {"b.Txt", true, ""},
        {"a.hx", true, "File type is not valid for Trelvo!"},
        {"hex", true, "File type is not valid for Trelvo!"},
        {"a.bin", true, "File type is not valid for Trelvo!"},
        {"missing.hex", false, "File is not available/accessed by other program..."},
        {"folder.hex", false, "File is not available/accessed by other program..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.create) {
            writeFile(c.name, END);
        }
        ScripterStream stream(&util, false);
        std::string error;
        try {
            stream.initReadFile(c.name, base);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(StreamImageTest, OpeningReportsTheResolvedPathAndTheKind) {
    writeFile("fw.hex", END);
    ScripterStream stream(&util, false);
    capture.take();
    stream.initReadFile("fw.hex", base);
    EXPECT_EQ(capture.take(), "\e[97m\tRead Txt File  : " + (dir / "fw.hex").string() + "\n");
    EXPECT_TRUE(stream.isHexFile());
    EXPECT_FALSE(stream.isTxtFile());
    EXPECT_EQ(stream.retScripterReadStatus(), 0u);
    EXPECT_EQ(stream.retReadLineStatus(), 2u);
}

TEST_F(StreamImageTest, GetHexLineParamsReportsRecordKindsAndJumps) {
    ScripterStream stream(&util, false);
    stream.getHexLineParams(":020000040001F9", 0);
    EXPECT_EQ(stream.retReadLineStatus(), 1u);
    stream.getHexLineParams(":00000001FF", 0);
    EXPECT_EQ(stream.retReadLineStatus(), 3u);
    stream.getHexLineParams(data(0x4400, {0x01}), 0);
    EXPECT_EQ(stream.retReadLineStatus(), 2u);
}

// ------------------------------------------------------------------ custom command files

struct CustomOutcome {
    std::vector<uint8_t> bytes;
    std::string error;
    std::string console;
};

class StreamCustomTest : public StreamImageTest {
protected:
    CustomOutcome readCustom(ScripterStream& stream, const std::string& name,
                             const std::string& text) {
        writeFile(name, text);
        CustomOutcome outcome;
        try {
            stream.initReadCustomCommand(name, base);
            capture.take();
            for (int guard = 0; guard < 10000 && stream.retScripterReadStatus() == 0; ++guard) {
                stream.readCustomCommand();
            }
            EXPECT_EQ(stream.retScripterReadStatus(), 1u);
            EXPECT_EQ(stream.retReadLineStatus(), 3u);
            outcome.bytes = *stream.retPtrCustomCmdBuffer();
            stream.clearDataBlock();
            EXPECT_EQ(stream.retScripterReadStatus(), 0u);
        } catch (const std::runtime_error& e) {
            outcome.error = e.what();
        }
        outcome.console = capture.take();
        stream.closeReadFile();
        return outcome;
    }
};

std::string byteLines(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += hex2(static_cast<unsigned>(i)) + ((i + 1) % 20 == 0 ? "\n" : " ");
    }
    return text;
}

std::vector<uint8_t> counting(size_t count) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) {
        bytes.push_back(static_cast<uint8_t>(i));
    }
    return bytes;
}

TEST_F(StreamCustomTest, CustomCommandFiles) {
    const std::string limit = "\e[97m\tMaximum buffer size  for custom command reached!\n";
    struct Case {
        std::string title;
        std::string text;
        std::vector<uint8_t> bytes;
        std::string console;
    };
    const std::vector<Case> cases = {
        {"bytes across lines", "10 11 12\n13 q\n", {0x10, 0x11, 0x12, 0x13}, ""},
        {"only the end mark", "q\n", {}, ""},
        {"tokens after q are ignored", "01 Q zz\n02\n", {0x01}, ""},
        {"tabs, carriage returns and 0x", "0x0A\t0b\r\nq\r\n", {0x0A, 0x0B}, ""},
        // the limit is reached at the 256th byte, before the rest or the end mark is read
        {"300 bytes over UART", byteLines(300) + "q\n", counting(256), limit},
        {"256 bytes and the end mark", byteLines(256) + "\nq\n", counting(256), limit},
        {"300 bytes without an end mark", byteLines(300), counting(256), limit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ScripterStream stream(&util, false);
        const CustomOutcome outcome = readCustom(stream, "cmd.txt", c.text);
        EXPECT_EQ(outcome.error, "");
        EXPECT_EQ(outcome.bytes, c.bytes);
        EXPECT_EQ(outcome.console, c.console);
    }
}

TEST_F(StreamCustomTest, CustomCommandErrors) {
    struct Case {
        std::string title;
        std::string name;
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"hex file", "cmd.hex", "q\n", "File type is not valid for Custom Command!"},
        {"short name", "txt", "q\n", "File type is not valid for Custom Command!"},
        {"no end mark", "cmd.txt", "10 11\n",
         "[ERROR_MESSAGE]Custom command file ends without its end mark (q)!"},
        {"empty file", "cmd.txt", "",
         "[ERROR_MESSAGE]Custom command file ends without its end mark (q)!"},
        {"one-digit byte", "cmd.txt", "1 q\n",
         "[ERROR_MESSAGE]Wrong hexadecimal input to be converted to byte :1"},
        {"byte not hexadecimal", "cmd.txt", "GG q\n", "[ERROR_MESSAGE]Wrong hexadecimal input:GG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ScripterStream stream(&util, false);
        EXPECT_EQ(readCustom(stream, c.name, c.text).error, c.error);
    }
}

TEST_F(StreamCustomTest, MissingCustomFileAndOpeningMessage) {
    ScripterStream stream(&util, false);
    try {
        stream.initReadCustomCommand("none.txt", base);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "File is not available/accessed by other program...");
    }
    EXPECT_EQ(capture.take(),
              "\e[97m\tRead Txt File for custom command  : " + (dir / "none.txt").string() + "\n");
    EXPECT_TRUE(stream.isTxtFile());
}

TEST_F(StreamCustomTest, ReadingAgainAfterTheEndChangesNothing) {
    ScripterStream stream(&util, false);
    EXPECT_EQ(readCustom(stream, "c.txt", "01 q\n").bytes, (std::vector<uint8_t>{1}));
    EXPECT_NO_THROW(stream.readCustomCommand());
    EXPECT_EQ(*stream.retPtrCustomCmdBuffer(), (std::vector<uint8_t>{1}));
    EXPECT_EQ(stream.retScripterReadStatus(), 0u);
}

TEST_F(StreamCustomTest, SecondCustomFileIsReadAfresh) {
    ScripterStream stream(&util, false);
    EXPECT_EQ(readCustom(stream, "one.txt", "01 02 q\n").bytes, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(readCustom(stream, "two.txt", "03\nq\n").bytes, (std::vector<uint8_t>{3}));
}

}  // namespace
