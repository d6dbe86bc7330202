// The front's image files: opening them, reading them through the reader it opened, and the
// status calls the interpreter's image loop still makes.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "stream/HexRecords.h"
#include "stream/ImageReader.h"
#include "stream/ScripterStream.h"
#include "support/CoutCapture.h"
#include "util/Util.h"

namespace fs = boost::filesystem;

namespace {

using hex_records::Block;

using hex_records::END;
using hex_records::hex2;
using hex_records::record;

// Builds a data record (type 0). Only the low 16 bits of the address fit in the record, so an
// image beyond 0xFFFF needs a type 4 record in front, as the gaps.hex case has.
std::string data(unsigned address, const std::vector<uint8_t>& bytes) {
    return record(0, address & 0xFFFF, bytes);
}

// Records of 16 bytes covering `total` counting bytes from `address`.
std::string hexImage(unsigned address, size_t total) {
    // The last record is shorter when `total` is no multiple of 16: a total of 40 gives records of
    // 16, 16 and 8 bytes. The byte values wrap after 255. No end record is added, so callers
    // append END themselves.
    std::string text;
    for (size_t pos = 0; pos < total; pos += 16) {
        std::vector<uint8_t> bytes;
        for (size_t i = pos; i < std::min(total, pos + 16); ++i) {
            bytes.push_back(static_cast<uint8_t>(i));
        }
        text += data(address + static_cast<unsigned>(pos), bytes);
    }
    return text;
}

// Gives each test its own directory for the images. Names handed to initReadFile are relative and
// are resolved beside `base`, the path of a script that is never created: only its folder matters
// here.
class StreamImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("NO_COLOR");  // these tests compare the colour escapes
        // Each % becomes a random hexadecimal digit, so test processes running side by side do not
        // share a directory.
        dir = fs::temp_directory_path() / fs::unique_path("trelvo-image-%%%%-%%%%-%%%%");
        fs::create_directories(dir);
        base = (dir / "script.txt").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    void writeFile(const std::string& name, const std::string& text) {
        // Binary mode keeps the file byte for byte equal to `text`, which the comparison of the
        // read position with the image size relies on. Truncation matters because cases may reuse
        // a file name.
        std::ofstream out((dir / name).string(), std::ios::binary | std::ios::trunc);
        out << text;
    }

    Util util;
    fs::path dir;
    std::string base;
    CoutCapture capture;
};

// ------------------------------------------------------------------ reading through the front

TEST_F(StreamImageTest, BlocksOfTheOpenImageAndThePacketSizeSetAfterOpening) {
    struct Case {
        std::string name;
        std::string image;
        uint16_t perPacketAfterOpening;  // as the fast write sets it
        std::vector<uint32_t> starts;    // of the blocks read
    };
    // The 96 bytes give three blocks of 32, or a single short block when the packet size is 256.
    // The five text bytes in packets of 2 give blocks of 2, 2 and 1.
    const std::vector<Case> cases = {
        {"a.hex", hexImage(0x4400, 96) + END, 32, {0x4400, 0x4420, 0x4440}},
        {"a.hex", hexImage(0x4400, 96) + END, 256, {0x4400}},
        {"b.TXT", "@4400 01 02 03 04 05\nq\n", 2, {0x4400, 0x4402, 0x4404}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " in packets of " + std::to_string(c.perPacketAfterOpening));
        writeFile(c.name, c.image);
        ScripterStream stream(&util, false);
        stream.initReadFile(c.name, base);
        // The reader already exists at this point, so the block starts below show that a new
        // packet size still reaches it.
        stream.setBufferProperties(c.perPacketAfterOpening, 3, 0, 512);
        std::vector<uint32_t> starts;
        DataBlock block;
        while (stream.imageReader().next(block)) {
            starts.push_back(block.startAddress);
        }
        EXPECT_EQ(starts, c.starts);
        // The position ends at the full file size, so the end record or the q line counts as
        // consumed although it yields no data.
        EXPECT_EQ(stream.retReadFilePosition(), c.image.size());
        stream.closeReadFile();
    }
}

// The total of a write's progress: the data bytes, not the characters of the file.
TEST_F(StreamImageTest, ImageDataBytesCountedWithoutTouchingTheOpenReader) {
    struct Case {
        std::string name;
        std::string image;
        uint64_t dataBytes;
        size_t blocks;  // of 256 bytes at most, read whether or not the image is refused
    };
    // 16384 bytes make 64 blocks of 256. In gaps.hex the type 4 record moves the next data to
    // 0x10000, so its 40 and 20 bytes cannot share a block. In bad.hex the 256 good bytes form a
    // full block before the record with ZZ is reached.
    const std::vector<Case> cases = {
        {"big.hex", hexImage(0x4400, 16384) + END, 16384, 64},
        {"gaps.hex", hexImage(0x4400, 40) + record(4, 0, {0, 1}) + hexImage(0x0000, 20) + END, 60,
         2},
        {"b.txt", "@4400 01 02 03\n@8000 04 05\nq\n", 5, 2},
        // a refusal is the reader's to give, when it reaches it; the count stops there
        {"bad.hex", hexImage(0x4400, 256) + ":0244000011ZZ00\n" + END, 256, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.name, c.image);
        ScripterStream stream(&util, false);
        stream.initReadFile(c.name, base);
        DataBlock first;
        // One block is taken first so that the count is made while the reader stands in the middle
        // of the image, where a shared position would show up as lost or repeated blocks.
        ASSERT_TRUE(stream.imageReader().next(first));
        // Drops what opening the image printed, so that the next take shows only the output of the
        // count itself.
        capture.take();
        EXPECT_EQ(stream.retImageDataBytes(), c.dataBytes);
        EXPECT_EQ(capture.take(), "");
        // the open reader goes on from where it was
        size_t blocks = 1;
        // The totals start from the block already read; the loop adds only what is left.
        uint64_t bytes = first.data.size();
        try {
            DataBlock block;
            while (stream.imageReader().next(block)) {
                ++blocks;
                bytes += block.data.size();
            }
        } catch (const std::runtime_error&) {}
        EXPECT_EQ(blocks, c.blocks);
        EXPECT_EQ(bytes, c.dataBytes);
        EXPECT_EQ(stream.retImageDataBytes(), c.dataBytes);  // also once read to its end
    }
    ScripterStream none(&util, false);
    // Without an image the count is simply zero, whereas imageReader() throws in the same state.
    EXPECT_EQ(none.retImageDataBytes(), 0u);
}

TEST_F(StreamImageTest, NoReaderBeforeAnImageIsOpened) {
    ScripterStream stream(&util, false);
    try {
        stream.imageReader();
        // Reached only when nothing was thrown; without it a missing error would let the test
        // pass.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[ERROR_MESSAGE]No image file is open!");
    }
}

// The interpreter's image loop, as it reads through the status calls.
std::vector<Block> statusLoop(ScripterStream& stream, int* reads) {
    // Reads until the read status leaves 0 or the last block is sent. `reads` reports how many
    // read calls that took, and its bound of 1000 turns a status that never changes into a failed
    // count instead of a hang.
    std::vector<Block> sent;
    *reads = 0;
    while (stream.retScripterReadStatus() == 0 && *reads < 1000) {
        ++*reads;
        stream.isTxtFile() ? stream.readTxtFile() : stream.readHexFile();
        DataBlock* block = stream.retDataBlockRead();
        // An empty block with status 1 marks the end found by a separate read: `continue` goes
        // back to the loop condition, which then fails. With any other status the condition
        // decides whether to read again.
        if (stream.retScripterReadStatus() != 1 || block->data.empty()) continue;
        // The block belongs to the stream and is emptied by clearDataBlock, so its address and
        // data are copied first.
        sent.push_back({block->startAddress, block->data});
        stream.clearDataBlock();
        // Clearing has put the read status back to 0, and reads past the end leave it there.
        // Without this break, an image ending in a partial block would keep the loop going up to
        // its bound.
        if (stream.retReadLineStatus() == 3) break;
    }
    return sent;
}

TEST_F(StreamImageTest, StatusCallsGiveTheBlocksOfTheReader) {
    struct Case {
        std::string title;
        std::string name;
        std::string image;
        uint16_t perPacket;
        int reads;  // read calls the loop makes
    };
    // 272 bytes are one full block and one of 16, which also meets the end: two reads. Five text
    // bytes in packets of 2 take three reads, the last one carrying a single byte and the end.
    const std::vector<Case> cases = {
        // the last block carries the line status 3: the loop stops after sending it
        {"hex, end after a partial block", "p.hex", hexImage(0x4400, 272) + END, 256, 2},
        // the end after a full block is found by one more read, with an empty block
        {"hex, end after a full block", "f.hex", hexImage(0x4400, 256) + END, 256, 2},
        {"hex, a jump", "j.hex", data(0x4400, {1}) + data(0x8000, {2}) + END, 256, 2},
        {"text, three blocks", "t.txt", "@4400 01 02 03 04 05\nq\n", 2, 3},
        {"text, only the end mark", "q.txt", "q\n", 256, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        writeFile(c.name, c.image);
        ScripterStream stream(&util, false);
        stream.setBufferProperties(c.perPacket, 4, 2, 512);
        stream.initReadFile(c.name, base);
        int reads = 0;
        const std::vector<Block> sent = statusLoop(stream, &reads);
        EXPECT_EQ(reads, c.reads);
        EXPECT_EQ(stream.retReadLineStatus(), 3u);

        // The expected blocks come from a separate reader over the same text in memory, with the
        // same packet size. The format follows from the last letter of the name: x for .hex,
        // otherwise text.
        const auto reader = ImageReader::open(
            c.name.back() == 'x' ? ImageFormat::IntelHex : ImageFormat::TextImage,
            std::make_unique<std::istringstream>(c.image), c.name, util, c.perPacket);
        std::vector<Block> expected;
        DataBlock block;
        while (reader->next(block)) {
            expected.push_back({block.startAddress, block.data});
        }
        EXPECT_EQ(sent, expected);

        // reading again after the end changes nothing
        stream.clearDataBlock();
        EXPECT_NO_THROW(stream.isTxtFile() ? stream.readTxtFile() : stream.readHexFile());
        // A read past the end leaves the status at 0, unlike the read that first finds the end,
        // which sets it to 1 even with an empty block.
        EXPECT_EQ(stream.retScripterReadStatus(), 0u);
        EXPECT_EQ(stream.retReadLineStatus(), 3u);
        EXPECT_TRUE(stream.retDataBlockRead()->data.empty());
    }
}

// Follows both statuses step by step through 256 bytes in one full block. Read status goes 0, 1,
// back to 0 on clearing, then 1 again; line status stays 2 until the second read meets the end
// record and makes it 3.
TEST_F(StreamImageTest, StatusCallsAfterAFullBlockAndAtTheEnd) {
    writeFile("full.hex", hexImage(0x4400, 256) + END);
    ScripterStream stream(&util, false);
    stream.initReadFile("full.hex", base);
    EXPECT_EQ(stream.retScripterReadStatus(), 0u);
    EXPECT_EQ(stream.retReadLineStatus(), 2u);
    stream.readHexFile();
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

// ------------------------------------------------------------------ opening images

TEST_F(StreamImageTest, ImageNamesAndOpening) {
    struct Case {
        std::string name;
        bool create;
        std::string error;  // empty: accepted
    };
    // A directory with an accepted extension passes the name check, so it has to be refused as a
    // file.
    fs::create_directories(dir / "folder.hex");
    const std::vector<Case> cases = {
        {"a.HEX", true, ""},
        {"b.Txt", true, ""},
        {"a.hx", true, "File type is not valid for Trelvo!"},
        {"hex", true, "File type is not valid for Trelvo!"},
        {"a.dat", true, "File type is not valid for Trelvo!"},
        {"a.bin", true,
         "[ERROR_MESSAGE]The binary image a.bin has no load address: give its load address as "
         "name.bin@ADDR (hexadecimal), as in a.bin@0x4400!"},
        {"a.S19", true, ""},
        {"a.Elf", true, ""},
        {"missing.hex", false, "File is not available/accessed by other program..."},
        {"folder.hex", false, "File is not available/accessed by other program..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.create) {
            // Every created file holds just an end record, even a.S19 and a.Elf. That these are
            // accepted shows that opening them does not yet check their content against the
            // extension.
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
    // The label says Txt for a hex image too; the kind is told by the two calls below. The leading
    // colour escape is why SetUp removes NO_COLOR.
    EXPECT_EQ(capture.take(), "\e[97m\tRead Txt File  : " + (dir / "fw.hex").string() + "\n");
    EXPECT_TRUE(stream.isHexFile());
    EXPECT_FALSE(stream.isTxtFile());
    EXPECT_EQ(stream.retScripterReadStatus(), 0u);
    EXPECT_EQ(stream.retReadLineStatus(), 2u);
}

// The line status reflects the record type: 1 for an extended address (type 4), 3 for the end
// (type 1) and 2 for data (type 0).
TEST_F(StreamImageTest, GetHexLineParamsReportsRecordKinds) {
    ScripterStream stream(&util, false);
    stream.getHexLineParams(":020000040001F9", 0);
    EXPECT_EQ(stream.retReadLineStatus(), 1u);
    stream.getHexLineParams(":00000001FF", 0);
    EXPECT_EQ(stream.retReadLineStatus(), 3u);
    stream.getHexLineParams(data(0x4400, {0x01}), 0);
    EXPECT_EQ(stream.retReadLineStatus(), 2u);
}

}  // namespace
