// Image reading without files: text in, records and blocks out.

#include <algorithm>
#include <cctype>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream/HexRecords.h"
#include "stream/ImageParser.h"
#include "stream/ImageReader.h"
#include "util/QuotedInputError.h"
#include "util/Util.h"

namespace {

using hex_records::Block;

using hex_records::END;
using hex_records::hex2;
using hex_records::record;

// Builds image texts in memory and checks what reading makes of them at two levels: ImageParser
// turns text into data and break records, and ImageReader hands out blocks of contiguous bytes no
// longer than the packet size. The helpers below produce Intel HEX lines with correct checksums,
// or spoil one field on purpose. Many tests go through read(), which drains a reader and keeps
// both the blocks and the error that ended it; the tests of finished(), packet size changes,
// repeated refusals and consumed bytes step a reader by hand, as they look at its state between
// calls.
std::string data(unsigned address, const std::vector<uint8_t>& bytes) {
    return record(0, address & 0xFFFF, bytes);
}

// Record type 04 with the upper 16 bits of the address, high byte first: extended(1) puts the
// records after it at 0x10000 and up.
std::string extended(unsigned upper) { return record(4, 0, {uint8_t(upper >> 8), uint8_t(upper)}); }

// A record line with its last two digits (the checksum) replaced.
std::string withChecksum(std::string line, unsigned checkSum) {
    // The line still ends in its newline, so the checksum digits sit at size - 3 and size - 2.
    return line.replace(line.size() - 3, 2, hex2(checkSum));
}

// A record line with its type field replaced and its checksum left as it was.
std::string withType(std::string line, const std::string& type) { return line.replace(7, 2, type); }

// A record line with text between its checksum and its newline.
std::string withTail(std::string line, const std::string& tail) {
    return line.insert(line.size() - 1, tail);
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Steps of 7 modulo 256 give 256 different values before the pattern repeats, so a slice taken
// from the wrong place within that span does not match.
std::vector<uint8_t> bytesFrom(unsigned first, size_t count) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) {
        bytes.push_back(static_cast<uint8_t>(first + i * 7));
    }
    return bytes;
}

// from + count must not pass the end of `all`; nothing here checks it.
std::vector<uint8_t> slice(const std::vector<uint8_t>& all, size_t from, size_t count) {
    return std::vector<uint8_t>(all.begin() + static_cast<long>(from),
                                all.begin() + static_cast<long>(from + count));
}

// Records of `size` bytes covering `total` bytes of bytesFrom(0, total) from `address`.
std::string hexImage(unsigned address, size_t total, size_t size) {
    const std::vector<uint8_t> all = bytesFrom(0, total);
    // Each record but perhaps the last holds `size` bytes. The caller adds END itself, so that a
    // test can leave it out. data() keeps only the low 16 bits of an address, so an image has to
    // stay at or below 0xFFFF.
    std::string text;
    for (size_t pos = 0; pos < total; pos += size) {
        const size_t n = std::min(size, total - pos);
        text += data(address + static_cast<unsigned>(pos), slice(all, pos, n));
    }
    return text;
}

// Both fields can be filled: blocks handed out before an error stay in the outcome.
struct ReadOutcome {
    std::vector<Block> blocks;  // every block handed out, in order
    std::string error;          // text of the error that ended the reading, if any
};

class ImageReaderTest : public ::testing::Test {
protected:
    std::unique_ptr<ImageReader> open(ImageFormat format, const std::string& text,
                                      uint16_t perPacket) {
        return ImageReader::open(format, std::make_unique<std::istringstream>(text), "image", util,
                                 perPacket);
    }

    // Calls next() until it returns false or throws. Each block is checked on the way for the
    // rules that hold in every test: it is not empty and does not exceed a packet size other than
    // 0.
    ReadOutcome read(ImageFormat format, const std::string& text, uint16_t perPacket) {
        std::unique_ptr<ImageReader> reader = open(format, text, perPacket);
        ReadOutcome outcome;
        // One block serves all calls, so next() has to replace its content rather than add to it.
        DataBlock block;
        try {
            while (reader->next(block)) {
                EXPECT_FALSE(block.data.empty()) << "empty block handed out";
                if (perPacket != 0) {
                    EXPECT_LE(block.data.size(), perPacket) << "block larger than one packet";
                }
                outcome.blocks.push_back({block.startAddress, block.data});
            }
        } catch (const std::runtime_error& e) {
            outcome.error = e.what();
            // When next() throws, neither the previous block's bytes nor half-gathered ones may
            // stay behind, or a caller could take them for data.
            EXPECT_TRUE(block.data.empty()) << "a refused read leaves bytes in the block";
        }
        return outcome;
    }

    std::vector<Block> readGood(ImageFormat format, const std::string& text, uint16_t perPacket) {
        ReadOutcome outcome = read(format, text, perPacket);
        EXPECT_EQ(outcome.error, "");
        return outcome.blocks;
    }

    Util util;
};

constexpr ImageFormat HEX = ImageFormat::IntelHex;
constexpr ImageFormat TXT = ImageFormat::TextImage;

// ------------------------------------------------------------------ Intel HEX

TEST_F(ImageReaderTest, HexRecordsFillBlocksUpToThePacketSize) {
    struct Case {
        std::string title;
        size_t total;
        size_t recordSize;
        uint16_t perPacket;
        std::vector<std::pair<uint32_t, size_t>> blocks;  // address, size
    };
    // Records are not split to fill a block: 12 records of 20 make 240 (0xF0) bytes, so the next
    // block starts at 0x4400 + 0xF0 = 0x44F0 and the third, with the last 6 records, at 0x45E0.
    const std::vector<Case> cases = {
        {"16-byte records", 640, 16, 256, {{0x4400, 256}, {0x4500, 256}, {0x4600, 128}}},
        // a thirteenth 20-byte record would not fit into 256
        {"20-byte records", 600, 20, 256, {{0x4400, 240}, {0x44F0, 240}, {0x45E0, 120}}},
        // no limit: one block as long as the addresses run on
        {"packet size 0", 640, 16, 0, {{0x4400, 640}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const std::vector<uint8_t> all = bytesFrom(0, c.total);
        std::vector<Block> expected;
        size_t pos = 0;
        // The rows give only addresses and sizes; the bytes are cut one after another from the
        // pattern the image was built from, so a byte lost between two blocks shifts the rest and
        // fails the comparison.
        for (const auto& b : c.blocks) {
            expected.push_back({b.first, slice(all, pos, b.second)});
            pos += b.second;
        }
        EXPECT_EQ(readGood(HEX, hexImage(0x4400, c.total, c.recordSize) + END, c.perPacket),
                  expected);
    }
}

TEST_F(ImageReaderTest, HexBlocksEndAtJumpsAndExtendedAddresses) {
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
        // Extended segment addresses: the base is the value times 16, as a break like 04's.
        {"segment address sets the base",
         record(2, 0, {0x10, 0x00}) + data(0x0400, a) + data(0x0410, b) + END,
         {{0x10400, concat(a, b)}}},
        {"segment address between contiguous records",
         data(0x4400, a) + record(2, 0, {0x00, 0x00}) + data(0x4410, b) + END,
         {{0x4400, a}, {0x4410, b}}},
        // Start addresses are checked and passed over: the same blocks as without them.
        {"start addresses change nothing",
         record(3, 0, {0x00, 0x00, 0x44, 0x00}) + data(0x4400, a) +
             record(5, 0, {0x00, 0x00, 0x44, 0x00}) + data(0x4410, b) + END,
         {{0x4400, concat(a, b)}}},
        // Under a segment base the offset wraps inside the segment: base F000, 32 bytes at
        // offset FFF0 go to 0xFFFF0-0xFFFFF and 0xF0000-0xF000F.
        {"segment offset wraps inside its segment",
         record(2, 0, {0xF0, 0x00}) + record(0, 0xFFF0, concat(a, b)) + END,
         {{0xFFFF0, a}, {0xF0000, b}}},
        {"wrapped bytes are not joined to the segment's start",
         record(2, 0, {0xF0, 0x00}) + data(0xFFF0, concat(a, b)) + data(0x0010, a) + END,
         {{0xFFFF0, a}, {0xF0000, concat(b, a)}}},
        // A linear base does not wrap: a record runs on into the next page.
        {"linear record across a page end",
         extended(1) + record(0, 0xFFF0, concat(a, b)) + END,
         {{0x1FFF0, concat(a, b)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(readGood(HEX, c.image, 256), c.blocks);
    }
}

TEST_F(ImageReaderTest, LongRecordIsCutIntoPacketSizedBlocks) {
    const std::vector<uint8_t> big = bytesFrom(3, 255);
    const std::vector<uint8_t> one = {0xAB};
    std::vector<Block> alone;
    // 255 bytes are the most one record can hold: 7 * 32 = 224 fill seven blocks, and the 31 left
    // start at 0x8000 + 224 = 0x80E0.
    for (size_t pos = 0; pos < 224; pos += 32) {
        alone.push_back({0x8000 + static_cast<uint32_t>(pos), slice(big, pos, 32)});
    }
    // Copied before the rest is added, because the three expectations share the seven full blocks
    // and differ in what follows them.
    std::vector<Block> joined = alone;
    std::vector<Block> apart = alone;
    alone.push_back({0x80E0, slice(big, 224, 31)});
    std::vector<uint8_t> last = slice(big, 224, 31);
    last.push_back(0xAB);
    joined.push_back({0x80E0, last});  // a contiguous record joins the rest
    apart.push_back({0x80E0, slice(big, 224, 31)});
    apart.push_back({0x9000, one});  // one that is not contiguous does not

    EXPECT_EQ(readGood(HEX, data(0x8000, big) + END, 32), alone);
    // 0x80FF is 0x8000 + 255, the address right after the long record, and 31 + 1 bytes exactly
    // fill the packet of 32. The rest of a cut record therefore has to wait until the next record
    // has been looked at.
    EXPECT_EQ(readGood(HEX, data(0x8000, big) + data(0x80FF, one) + END, 32), joined);
    EXPECT_EQ(readGood(HEX, data(0x8000, big) + data(0x9000, one) + END, 32), apart);
}

// Records in the order a parser gives them, with no break between them.
class GivenRecords : public ImageParser {
public:
    explicit GivenRecords(std::vector<ImageRecord> records) : records(std::move(records)) {}
    bool next(ImageRecord& record) override {
        if (at == records.size()) return false;
        record = records[at++];
        return true;
    }
    ImageFormat format() const override { return ImageFormat::SRecord; }
    uint64_t bytesConsumed() const override { return 0; }
    void close() override {}

private:
    std::vector<ImageRecord> records;
    size_t at = 0;
};

TEST_F(ImageReaderTest, ABlockEndingAtTheTopOfTheAddressSpaceIsNeverContinuedAtZero) {
    const std::vector<uint8_t> top = bytesFrom(1, 16);
    const std::vector<uint8_t> bottom = bytesFrom(2, 16);
    ImageRecord last;
    last.address = 0xFFFFFFF0;
    last.bytes = top;
    ImageRecord first;
    first.address = 0;
    first.bytes = bottom;
    ImageReader reader(std::make_unique<GivenRecords>(std::vector<ImageRecord>{last, first}), 256);
    std::vector<Block> blocks;
    DataBlock block;
    while (reader.next(block)) blocks.push_back({block.startAddress, block.data});
    EXPECT_EQ(blocks, (std::vector<Block>{{0xFFFFFFF0, top}, {0, bottom}}));
}

TEST_F(ImageReaderTest, LongRecordWithBadChecksumHandsOutNothing) {
    std::string line = data(0x8000, bytesFrom(3, 255));
    line[line.size() - 2] = line[line.size() - 2] == '0' ? '1' : '0';
    const ReadOutcome outcome = read(HEX, line + END, 32);
    EXPECT_EQ(outcome.error, "[ERROR_MESSAGE]Invalid check sum on the hex line!");
    // The record would fill seven blocks of 32, and none may come out: its checksum has to be
    // checked before the first piece is handed on.
    EXPECT_TRUE(outcome.blocks.empty());
}

TEST_F(ImageReaderTest, HexReaderErrors) {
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
        {"record type 06", ":020000060000F8\n" + END,
         "[ERROR_MESSAGE]Record type is not valid for the Scripter!"},
        {"start address of two bytes", ":020000030000FB\n" + END,
         "[ERROR_MESSAGE]Start address record (03) must have a byte count of 04!"},
        {"linear start address of five bytes", record(5, 0, {0, 0, 0x44, 0, 0}) + END,
         "[ERROR_MESSAGE]Start address record (05) must have a byte count of 04!"},
        {"start address with a wrong checksum",
         withChecksum(record(5, 0, {0, 0, 0x44, 0}), 0) + END,
         "[ERROR_MESSAGE]Invalid check sum on the hex line!"},
        {"segment address of four bytes", record(2, 0, {0, 1, 0, 0}) + END,
         "[ERROR_MESSAGE]Extended segment address record (02) must have a byte count of 02!"},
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
        // The one rule for the blocks and the verification entries alike.
        {"data record without data", data(0x4400, {0x11}) + data(0x4401, {}) + END,
         "[ERROR_MESSAGE]Invalid number of bytes in Hex Line!"},
        {"data past 0xFFFFFFFF", extended(0xFFFF) + data(0xFFF8, bytesFrom(1, 16)) + END,
         "[ERROR_MESSAGE]Data record runs past address 0xFFFFFFFF at line 2 of image!"},
        {"empty input", "", "[ERROR_MESSAGE]Image file ends without its end-of-file record (01)!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const ReadOutcome outcome = read(HEX, c.image, 256);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_TRUE(outcome.blocks.empty());
    }
}

TEST_F(ImageReaderTest, MissingEndRecordAfterFullBlocksKeepsOnlyWhatWasHandedOut) {
    // 272 is 256 + 16: sixteen records fill the first block, and the seventeenth starts one that
    // no end record completes.
    const ReadOutcome outcome = read(HEX, hexImage(0x4400, 272, 16), 256);
    EXPECT_EQ(outcome.error, "[ERROR_MESSAGE]Image file ends without its end-of-file record (01)!");
    ASSERT_EQ(outcome.blocks.size(), 1u);  // the partial second block is not handed out
    EXPECT_EQ(outcome.blocks[0], (Block{0x4400, bytesFrom(0, 256)}));
}

// ------------------------------------------------------------------ text images

TEST_F(ImageReaderTest, TextImagesCutIntoBlocks) {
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
        // an address token ends the block even where the addresses run on
        {"address token of the next address",
         "@4400 01 @4401 02 q",
         256,
         {{0x4400, {0x01}}, {0x4401, {0x02}}}},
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
        {"addresses without bytes", "@4400 @4500\n@4600 q\n", 256, {}},
        {"up to 0xFFFFFFFF", "@FFFFFFFE 01 02 q", 256, {{0xFFFFFFFE, {0x01, 0x02}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(readGood(TXT, c.image, c.perPacket), c.blocks);
    }
}

TEST_F(ImageReaderTest, TextReaderErrors) {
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
        {"byte past 0xFFFFFFFF", "@FFFFFFFC\n01 02 03\n04 05 06 07 08\nq\n",
         "[ERROR_MESSAGE]Data byte beyond address 0xFFFFFFFF at line 3 of image!"},
        {"empty input", "", "[ERROR_MESSAGE]Image file ends without its end mark (q)!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const ReadOutcome outcome = read(TXT, c.image, 256);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_TRUE(outcome.blocks.empty());
    }
}

TEST_F(ImageReaderTest, BlocksBeforeARefusalAreHandedOutAndNothingAfterIt) {
    struct Case {
        std::string title;
        ImageFormat format;
        std::string image;
        uint16_t perPacket;
        size_t blocks;  // handed out before the refusal
        std::string error;
    };
    // 50 bytes against blocks of 48: one full block comes out, then the input ends with two bytes
    // waiting for the end mark.
    std::string fifty = "@4400\n";
    for (int i = 0; i < 50; ++i) {
        fifty += "5A ";
    }
    const std::vector<Case> cases = {
        {"text without its end mark after a full block", TXT, fifty + "\n", 48, 1,
         "[ERROR_MESSAGE]Image file ends without its end mark (q)!"},
        // the line is read only as far as the block needs it
        {"bad byte on the line of a full block", TXT, "@4400 01 02 03 GG 04\nq\n", 3, 1,
         "[ERROR_MESSAGE]Wrong hexadecimal input:GG"},
        {"bad record after a full block", HEX, hexImage(0x4400, 32, 16) + ":0244000011ZZ00\n" + END,
         32, 1, "[ERROR_MESSAGE]Wrong hexadecimal input:ZZ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const ReadOutcome outcome = read(c.format, c.image, c.perPacket);
        // A refusal is raised by the call that meets it and takes nothing back: the blocks of the
        // earlier calls stand.
        EXPECT_EQ(outcome.blocks.size(), c.blocks);
        EXPECT_EQ(outcome.error, c.error);
    }
}

// ------------------------------------------------------------------ the reader's own state

TEST_F(ImageReaderTest, FinishedTellsWhetherABlockFollows) {
    struct Case {
        std::string title;
        ImageFormat format;
        std::string image;
        uint16_t perPacket;
        std::vector<bool> finishedAfter;  // after each block handed out
    };
    // finished() turns true once the end is read, and that happens early if the reader had to look
    // past the last byte. With 272 bytes the second block is not full at 16, so the end record is
    // read while gathering it; with 256 the block is full first. After false, next() can therefore
    // still return false.
    const std::vector<Case> cases = {
        // the end record comes right after a full block: only the next call finds it
        {"hex, end after a full block", HEX, hexImage(0x4400, 256, 16) + END, 256, {false}},
        {"hex, end after a partial block",
         HEX,
         hexImage(0x4400, 272, 16) + END,
         256,
         {false, true}},
        {"text, end mark after the last byte", TXT, "@4400 01 02 03 q", 2, {false, true}},
        {"text, end mark after a full block", TXT, "@4400 01 02 q", 2, {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::unique_ptr<ImageReader> reader = open(c.format, c.image, c.perPacket);
        DataBlock block;
        std::vector<bool> finished;
        while (reader->next(block)) {
            finished.push_back(reader->finished());
        }
        EXPECT_EQ(finished, c.finishedAfter);
        EXPECT_TRUE(reader->finished());
        // reading again after the end changes nothing
        block.data = {0x01};
        EXPECT_FALSE(reader->next(block));
        EXPECT_TRUE(block.data.empty());
    }
}

TEST_F(ImageReaderTest, PacketSizeSetAfterOpeningAndBetweenBlocks) {
    const std::vector<uint8_t> all = bytesFrom(9, 100);
    std::string text = "@4400\n";
    // All 100 bytes are on one line, so the changes of the packet size between the blocks take
    // effect in the middle of a line.
    for (uint8_t byte : all) {
        text += hex2(byte) + " ";
    }
    text += "\nq\n";
    std::unique_ptr<ImageReader> reader = open(TXT, text, 256);
    reader->setPacketSize(48);  // as the fast write does, after the image is opened
    DataBlock block;
    ASSERT_TRUE(reader->next(block));
    EXPECT_EQ((Block{block.startAddress, block.data}), (Block{0x4400, slice(all, 0, 48)}));
    // 48 bytes on from 0x4400 is 0x4430; ten more lead to 0x443A.
    reader->setPacketSize(10);
    ASSERT_TRUE(reader->next(block));
    EXPECT_EQ((Block{block.startAddress, block.data}), (Block{0x4430, slice(all, 48, 10)}));
    // Zero lifts the limit: the 100 - 48 - 10 = 42 bytes left come as one block.
    reader->setPacketSize(0);
    ASSERT_TRUE(reader->next(block));
    EXPECT_EQ((Block{block.startAddress, block.data}), (Block{0x443A, slice(all, 58, 42)}));
    EXPECT_FALSE(reader->next(block));
}

TEST_F(ImageReaderTest, ARefusalStaysARefusal) {
    std::unique_ptr<ImageReader> reader = open(HEX, data(0x4400, {0x01}), 256);
    DataBlock block;
    // The second call has no input left to read, yet must throw the same error and not return
    // false, which a caller would take for a complete image.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        try {
            reader->next(block);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(),
                         "[ERROR_MESSAGE]Image file ends without its end-of-file record (01)!");
        }
    }
}

// A password file's reader errors are shown masked: every error that quotes the file's
// content is a QuotedInputError, also when a later read throws the refusal again.
TEST_F(ImageReaderTest, ErrorsQuotingTheFileCanBeMasked) {
    struct Case {
        ImageFormat format;
        std::string image;
        std::string error;   // as shown for an ordinary image
        std::string masked;  // as shown for a password file
    };
    // The mask is [**] whatever it hides, so neither the text nor its length shows: ZZ and a whole
    // record line look alike.
    const std::vector<Case> cases = {
        {HEX, ":0244000011ZZ00\n" + END, "[ERROR_MESSAGE]Wrong hexadecimal input:ZZ",
         "[ERROR_MESSAGE]Wrong hexadecimal input:[**]"},
        {HEX, ":10440000AABB\r\n" + END,
         "[ERROR_MESSAGE]Hex line is too short for its fields: :10440000AABB",
         "[ERROR_MESSAGE]Hex line is too short for its fields: [**]"},
        {HEX, ":0000001\n", "[ERROR_MESSAGE]Hex line is too short for its fields: :0000001",
         "[ERROR_MESSAGE]Hex line is too short for its fields: [**]"},
        {TXT, "@4400 C3A5 q\n",
         "[ERROR_MESSAGE]Wrong hexadecimal input to be converted to byte :C3A5",
         "[ERROR_MESSAGE]Wrong hexadecimal input to be converted to byte :[**]"},
        {TXT, "@4400 GG q\n", "[ERROR_MESSAGE]Wrong hexadecimal input:GG",
         "[ERROR_MESSAGE]Wrong hexadecimal input:[**]"},
        {TXT, "@zz 10 q\n", "[ERROR_MESSAGE]Address token without a hexadecimal number: @zz",
         "[ERROR_MESSAGE]Address token without a hexadecimal number: [**]"},
        {TXT, "@123456789 10 q\n", "[ERROR_MESSAGE]Address does not fit in 32 bits: @123456789",
         "[ERROR_MESSAGE]Address does not fit in 32 bits: [**]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        std::unique_ptr<ImageReader> reader = open(c.format, c.image, 256);
        DataBlock block;
        // The refusal thrown again has to be of the same type, not a plain runtime_error with the
        // quoted text, or the content could no longer be masked.
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            try {
                reader->next(block);
                ADD_FAILURE() << "no error";
            } catch (const QuotedInputError& e) {
                EXPECT_EQ(e.what(), c.error);
                EXPECT_EQ(e.masked(), c.masked);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "not a QuotedInputError: " << e.what();
            }
        }
    }
}

TEST_F(ImageReaderTest, BytesConsumedFollowTheLinesRead) {
    // Each of these two lines has 44 characters: the colon, 8 digits of header, 32 of data, 2 of
    // checksum and the newline.
    const std::string first = data(0x4400, bytesFrom(0, 16));
    const std::string second = data(0x8000, bytesFrom(1, 16));
    std::unique_ptr<ImageReader> reader = open(HEX, first + second + END, 256);
    EXPECT_EQ(reader->bytesConsumed(), 0u);
    DataBlock block;
    ASSERT_TRUE(reader->next(block));  // the jump is seen on the second line
    // The count is of lines read, not of data handed out: after the first block it stands at 88,
    // with the second record already read but still to come as a block.
    EXPECT_EQ(reader->bytesConsumed(), first.size() + second.size());
    ASSERT_TRUE(reader->next(block));
    EXPECT_FALSE(reader->next(block));
    // The end record adds its 12 characters: 100 in all.
    EXPECT_EQ(reader->bytesConsumed(), first.size() + second.size() + END.size());
}

// ------------------------------------------------------------------ the record level

std::string describe(const ImageRecord& r) {
    std::ostringstream text;
    // std::hex stays set on the stream, so the bytes come out in hexadecimal as well: 0x0A is
    // written a. An empty address text shows as ''.
    text << (r.kind == ImageRecord::Kind::Break ? "break " : "data ") << std::hex << r.address;
    if (r.kind == ImageRecord::Kind::Break) {
        text << " '" << r.addressText << "'";
    } else {
        text << ":";
        for (uint8_t b : r.bytes) {
            text << " " << static_cast<unsigned>(b);
        }
    }
    return text.str();
}

TEST_F(ImageReaderTest, RecordsOfBothFormats) {
    struct Case {
        std::string title;
        ImageFormat format;
        std::string image;
        std::vector<std::string> records;  // as described above, in order
    };
    const std::vector<Case> cases = {
        {"hex: full addresses, a break for each extended address record",
         HEX,
         data(0xFFFF, {0x01, 0x02}) + extended(0x2001) + data(0x0010, {0x03}) + END,
         {"data ffff: 1 2", "break 20010000 ''", "data 20010010: 3"}},
        {"text: a break for each address token, as written; a record for each byte",
         TXT,
         "@0x10 0a\r\n0B @20 q\n",
         {"break 10 '0x10'", "data 10: a", "data 11: b", "break 20 '20'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::unique_ptr<ImageParser> parser = ImageParser::create(
            c.format, std::make_unique<std::istringstream>(c.image), "image", util);
        EXPECT_EQ(parser->format(), c.format);
        std::vector<std::string> records;
        ImageRecord r;
        while (parser->next(r)) {
            records.push_back(describe(r));
        }
        EXPECT_EQ(records, c.records);
        EXPECT_FALSE(parser->next(r));
    }
}

}  // namespace
