// Verification image: segments of an image with their start, length and CRC-16.

#include <cstdio>
#include <fstream>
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

using hex_records::END;
using hex_records::hex2;
using hex_records::record;

std::vector<uint8_t> pattern(size_t count, unsigned seed) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) {
        bytes.push_back(static_cast<uint8_t>(seed + i * 13 + (i >> 8)));
    }
    return bytes;
}

// `bytes` as data records of `size` bytes from `address` (low 16 bits in each record).
std::string hexRecords(unsigned address, const std::vector<uint8_t>& bytes, size_t size) {
    std::string text;
    for (size_t pos = 0; pos < bytes.size(); pos += size) {
        const size_t n = std::min(size, bytes.size() - pos);
        text += record(0, (address + static_cast<unsigned>(pos)) & 0xFFFF,
                       std::vector<uint8_t>(bytes.begin() + static_cast<long>(pos),
                                            bytes.begin() + static_cast<long>(pos + n)));
    }
    return text;
}

std::string txtBytes(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        text += hex2(bytes[i]) + ((i + 1) % 16 == 0 ? "\n" : " ");
    }
    return text + "\n";
}

// CRC-16/CCITT-FALSE (0x1021, from 0xFFFF), written here apart from the program's own.
std::string crcOf(const std::vector<uint8_t>& bytes) {
    unsigned crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc ^= static_cast<unsigned>(b) << 8;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
        }
    }
    char text[8];
    std::snprintf(text, sizeof text, "%x", crc);
    return text;
}

std::vector<uint8_t> part(const std::vector<uint8_t>& all, size_t from, size_t count) {
    return std::vector<uint8_t>(all.begin() + static_cast<long>(from),
                                all.begin() + static_cast<long>(from + count));
}

struct Lists {
    std::vector<std::string> starts;
    std::vector<std::string> lengths;
    std::vector<std::string> crcs;
};

class StreamVerificationTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / fs::unique_path("trelvo-verify-%%%%-%%%%-%%%%");
        fs::create_directories(dir);
        base = (dir / "script.txt").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    // Builds the image of `text` in `stream` the way command-line mode does.
    Lists build(ScripterStream& stream, const std::string& name, const std::string& text,
                std::string* error = nullptr) {
        {
            std::ofstream out((dir / name).string(), std::ios::binary | std::ios::trunc);
            out << text;
        }
        try {
            stream.initReadFile(name, base);
            stream.getDataOfProgrammedMemory();
        } catch (const std::runtime_error& e) {
            if (error == nullptr) {
                ADD_FAILURE() << e.what();
            } else {
                *error = e.what();
            }
        }
        stream.closeReadFile();
        const ProgrammedMemory* memory = stream.retProgrammedMemory();
        return {memory->startAddresses, memory->lengths, memory->crcs};
    }

    Util util;
    fs::path dir;
    std::string base;
    CoutCapture capture;
};

TEST_F(StreamVerificationTest, SegmentsOfTextAndHexImages) {
    const std::vector<uint8_t> k512 = pattern(512, 1);
    const std::vector<uint8_t> b100 = pattern(100, 2);
    const std::vector<uint8_t> b600 = pattern(600, 3);
    const std::vector<uint8_t> b1024 = pattern(1024, 4);
    const std::vector<uint8_t> b40 = pattern(40, 5);
    const std::vector<uint8_t> b20 = pattern(20, 6);
    struct Case {
        std::string title;
        std::string name;
        uint16_t segmentSize;
        std::string image;
        Lists expected;
    };
    const std::vector<Case> cases = {
        // a full segment opens the next one at once: it ends with length 0 at the end mark
        {"text: 512 bytes, then q",
         "a.txt",
         512,
         "@4400\n" + txtBytes(k512) + "q\n",
         {{"4400", "4600"}, {"0x200", "0x0"}, {crcOf(k512), "ffff"}}},
        {"text: only q", "q.txt", 512, "q\n", {}},
        {"text: address as written, a second address closes the first segment",
         "b.txt",
         512,
         "@0x4400 " + txtBytes(part(b40, 0, 20)) + "@8000\n" + txtBytes(part(b40, 20, 20)) + "q",
         {{"0x4400", "8000"},
          {"0x14", "0x14"},
          {crcOf(part(b40, 0, 20)), crcOf(part(b40, 20, 20))}}},
        {"text: segments of 16 continue across lines",
         "c.txt",
         16,
         "@4400\n" + txtBytes(b20) + "q\n",
         {{"4400", "4410"}, {"0x10", "0x4"}, {crcOf(part(b20, 0, 16)), crcOf(part(b20, 16, 4))}}},
        {"hex: 100 bytes at 0x4400",
         "d.hex",
         512,
         hexRecords(0x4400, b100, 16) + END,
         {{"4400"}, {"64"}, {crcOf(b100)}}},
        {"hex: 16-byte records close at exactly 512",
         "e.hex",
         512,
         hexRecords(0x4400, b1024, 16) + END,
         {{"4400", "4600"},
          {"200", "200"},
          {crcOf(part(b1024, 0, 512)), crcOf(part(b1024, 512, 512))}}},
        // 20-byte records pass 512 without meeting it: the segment runs on to the jump, the
        // next one to the extended address record, the last one to the end record
        {"hex: 20-byte records run on to a jump, an 04 record and the end",
         "f.hex",
         512,
         hexRecords(0x4400, b600, 20) + hexRecords(0x8000, b40, 20) + record(4, 0, {0x00, 0x01}) +
             hexRecords(0x10000, b20, 20) + END,
         {{"4400", "8000", "10000"}, {"258", "28", "14"}, {crcOf(b600), crcOf(b40), crcOf(b20)}}},
        {"hex: an 04 record between contiguous records ends the segment",
         "g.hex",
         512,
         hexRecords(0x4400, part(b40, 0, 20), 20) + record(4, 0, {0, 0}) +
             hexRecords(0x4414, part(b40, 20, 20), 20) + END,
         {{"4400", "4414"}, {"14", "14"}, {crcOf(part(b40, 0, 20)), crcOf(part(b40, 20, 20))}}},
        {"hex: only the end record", "h.hex", 512, END, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ScripterStream stream(&util, false);
        stream.setBufferProperties(256, 4, 2, c.segmentSize);
        const Lists got = build(stream, c.name, c.image);
        EXPECT_EQ(got.starts, c.expected.starts);
        EXPECT_EQ(got.lengths, c.expected.lengths);
        EXPECT_EQ(got.crcs, c.expected.crcs);
    }
}

TEST_F(StreamVerificationTest, BuildingTwiceGivesTheSameLists) {
    const std::vector<uint8_t> bytes = pattern(700, 7);
    const std::vector<std::pair<std::string, std::string>> images = {
        {"twice.hex", hexRecords(0x4400, bytes, 20) + END},
        {"twice.txt", "@4400\n" + txtBytes(bytes) + "q\n"},
    };
    for (const auto& image : images) {
        SCOPED_TRACE(image.first);
        ScripterStream stream(&util, false);
        const Lists first = build(stream, image.first, image.second);
        ASSERT_FALSE(first.starts.empty());
        const Lists second = build(stream, image.first, image.second);
        EXPECT_EQ(second.starts, first.starts);
        EXPECT_EQ(second.lengths, first.lengths);
        EXPECT_EQ(second.crcs, first.crcs);
    }
}

TEST_F(StreamVerificationTest, BadImageBuildsNoListsAtAll) {
    std::string badSum = record(0, 0x4410, {0x11, 0x22});
    badSum[badSum.size() - 2] = badSum[badSum.size() - 2] == '0' ? '1' : '0';
    const std::string good = record(0, 0x4400, pattern(16, 8));
    struct Case {
        std::string title;
        std::string name;
        std::string image;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"data record with a wrong checksum", "a.hex", good + badSum + END,
         "[ERROR_MESSAGE]Invalid check sum on the hex line!"},
        {"extended address with a wrong checksum", "b.hex", good + ":020000040001F8\n" + good + END,
         "[ERROR_MESSAGE]Invalid check sum on the hex line!"},
        {"empty data record", "c.hex", good + record(0, 0x4410, {}) + END,
         "[ERROR_MESSAGE]Invalid number of bytes in Hex Line!"},
        {"no end record", "d.hex", good,
         "[ERROR_MESSAGE]Image file ends without its end-of-file record (01)!"},
        {"record type 02", "e.hex", good + ":020000021000EC\n" + END,
         "[ERROR_MESSAGE]Record type is not valid for the Scripter!"},
        {"text without its end mark", "f.txt", "@4400 01 02\n",
         "[ERROR_MESSAGE]Image file ends without its end mark (q)!"},
        {"text data before an address", "g.txt", "01 @4400 02 q\n",
         "[ERROR_MESSAGE]Data byte before the first address in the image file!"},
        {"text address without a number", "h.txt", "@4400 01 @zz 02 q\n",
         "[ERROR_MESSAGE]Address token without a hexadecimal number: @zz"},
        {"text byte not hexadecimal", "i.txt", "@4400 01 GG q\n",
         "[ERROR_MESSAGE]Wrong hexadecimal input:GG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ScripterStream stream(&util, false);
        std::string error;
        const Lists got = build(stream, c.name, c.image, &error);
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(got.starts.empty() && got.lengths.empty() && got.crcs.empty());
    }
}

TEST_F(StreamVerificationTest, CrcOfTheTestItselfIsTheStandardOne) {
    // the check value of CRC-16/CCITT-FALSE, so the expected lists above are not circular
    EXPECT_EQ(crcOf({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), "29b1");
}

}  // namespace
