// Images as toolchains write them, made by the tools at test time: ELF executables linked by
// ld and ld.lld, S-records and binaries converted by srec_cat. Each is read as the Intel HEX
// image of the same memory is: the same blocks, the same verification entries. A test whose
// tool is missing is skipped with the reason.

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream/ElfImageParser.h"
#include "stream/HexRecords.h"
#include "stream/ImageParser.h"
#include "stream/ImageReader.h"
#include "stream/ToolImages.h"
#include "stream/VerificationImage.h"
#include "util/Util.h"

namespace {

using hex_records::Block;
using hex_records::pattern;
using tool_images::Folder;
using tool_images::Picture;

using Memory = std::map<uint32_t, uint8_t>;

// Reads image files made by linkers and converters and compares the result with the bytes they
// were made from, or with an Intel HEX image of the same memory. A `Picture` describes the memory;
// the tools turn it into files in a temporary `Folder`. `readRecords` looks at the parser's raw
// records, `blocksOf` at the packets and `verificationOf` at the segment lists. The ELF and binary
// tests use the first against a `Memory` map, while the format tests use the other two through
// `expectSameAsIntelHex`.
Memory memoryOf(const Picture& picture) {
    Memory memory;
    for (const auto& run : picture) {
        for (size_t i = 0; i < run.bytes.size(); ++i) memory[run.address + i] = run.bytes[i];
    }
    return memory;
}

std::unique_ptr<std::istream> fileStream(const std::string& path) {
    // Binary mode keeps the file's bytes from being translated as line ends.
    return std::make_unique<std::ifstream>(path, std::ios::binary);
}

// After a refusal `memory` and `runs` keep what was handed out before it, so a test can tell an
// early refusal from a late one.
struct Read {
    Memory memory;               // every data byte handed out
    std::vector<uint32_t> runs;  // address of each data record that does not continue the last
    std::string error;           // the refusal, if any
};

// Drains the parser and turns a refusal into text instead of a failure, so the same helper serves
// good and bad images. `load` matters for binary images, which carry no addresses of their own.
Read readRecords(ImageFormat format, const std::string& path, Util& util, uint32_t load = 0) {
    std::unique_ptr<ImageParser> parser =
        ImageParser::create(format, fileStream(path), path, util, load);
    Read out;
    ImageRecord record;
    // A 64-bit value that no 32-bit address can equal, so the first data record starts a run even
    // at address 0.
    uint64_t next = ~uint64_t{0};
    try {
        while (parser->next(record)) {
            // `next` stays as it was, so records that continue across a break still count as one
            // run.
            if (record.kind == ImageRecord::Kind::Break) continue;
            if (record.address != next) out.runs.push_back(record.address);
            for (size_t i = 0; i < record.bytes.size(); ++i) {
                // Must come before the store below, which would make the count 1 for each byte.
                EXPECT_EQ(out.memory.count(record.address + i), 0u) << "a byte written twice";
                out.memory[record.address + i] = record.bytes[i];
            }
            // Added in 64 bits: 40 bytes at 0xFFFFFFD8 give 0x100000000, where a 32-bit sum would
            // wrap to 0 and could match a record there.
            next = uint64_t{record.address} + record.bytes.size();
        }
    } catch (const std::runtime_error& e) {
        out.error = e.what();
    }
    return out;
}

// Collects the packets a reader cuts from the image, `perPacket` being the packet size asked for.
// A refusal fails the test here, because two images refused at the start would otherwise compare
// equal as empty lists.
std::vector<Block> blocksOf(ImageFormat format, const std::string& path, Util& util,
                            uint16_t perPacket, uint32_t load = 0) {
    std::unique_ptr<ImageReader> reader =
        ImageReader::open(format, fileStream(path), path, util, perPacket, load);
    std::vector<Block> blocks;
    DataBlock block;
    try {
        while (reader->next(block)) blocks.push_back({block.startAddress, block.data});
    } catch (const std::runtime_error& e) {
        ADD_FAILURE() << e.what();
    }
    return blocks;
}

ProgrammedMemory verificationOf(ImageFormat format, const std::string& path, Util& util,
                                uint32_t segmentSize, uint32_t load = 0) {
    std::unique_ptr<ImageParser> parser =
        ImageParser::create(format, fileStream(path), path, util, load);
    VerificationImage image;
    try {
        image.build(*parser, segmentSize);
    } catch (const std::runtime_error& e) {
        ADD_FAILURE() << e.what();
    }
    return image.lists();
}

// Two runs, the second given first, so the linker's order is not the address order.
Picture twoRuns() { return {{0x12000, pattern(100, 2)}, {0x4400, pattern(300, 1)}}; }

TEST(ElfImages, LoadableSegmentsAtTheirPhysicalAddressesInAddressOrder) {
    for (const auto& style : tool_images::elfStyles()) {
        SCOPED_TRACE(style.title);
        const std::string missing = tool_images::missingTool(style);
        // The skip leaves the whole test, not just this style; the styles after it are not tried.
        if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
        Folder folder;
        // The run at 0x12000 comes first in the picture and so in the program headers; the reader
        // has to sort.
        const Picture picture = twoRuns();
        // The virtual addresses lie elsewhere: what is written goes to the physical ones.
        ASSERT_EQ(tool_images::linkElf(folder, "fw.elf", picture, style, 0x20000000), "");
        Util util;
        const Read read = readRecords(ImageFormat::Elf, folder.file("fw.elf"), util);
        EXPECT_EQ(read.error, "");
        // Read by virtual address, the bytes would lie at 0x20004400 and 0x20012000 and the maps
        // would differ.
        EXPECT_EQ(read.memory, memoryOf(picture));
        // Two entries also show that each segment comes out unbroken: the first ends at 0x452C,
        // well before 0x12000.
        EXPECT_EQ(read.runs, (std::vector<uint32_t>{0x4400, 0x12000}));
    }
}

TEST(ElfImages, MemoryASegmentOnlyReservesIsNotWritten) {
    const auto& style = tool_images::elfStyles()[0];
    const std::string missing = tool_images::missingTool(style);
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
    Folder folder;
    // The segment has 0x40 bytes in the file and 0x100 more reserved by .bss. Only 0x4400 to
    // 0x443F may appear in the result; zeros written for the rest would make the maps differ.
    const Picture picture = {{0x4400, pattern(0x40, 7)}};
    ASSERT_EQ(tool_images::linkElf(folder, "bss.elf", picture, style, 0, {}, 0, 0x100), "");
    Util util;
    const Read read = readRecords(ImageFormat::Elf, folder.file("bss.elf"), util);
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.memory, memoryOf(picture));
}

TEST(ElfImages, RefusalsWithTheirMessages) {
    const auto& le32 = tool_images::elfStyles()[0];
    const auto& le64 = tool_images::elfStyles()[1];
    for (const auto* tool : {"as", "ld"}) {
        if (!tool_images::toolFound(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    Folder folder;
    const Picture picture = twoRuns();
    ASSERT_EQ(tool_images::linkElf(folder, "good.elf", picture, le32), "");
    // The linker checks that sections do not overlap unless told not to.
    ASSERT_EQ(tool_images::linkElf(folder, "overlap.elf",
                                   {{0x4400, pattern(0x100, 3)}, {0x4480, pattern(0x100, 4)}}, le32,
                                   0x10000, {"--no-check-sections"}),
              "");
    ASSERT_EQ(tool_images::linkElf(folder, "high.elf", picture, le64, 0, {}, 0x100000000), "");
    const std::string good = folder.read("good.elf");
    folder.write("cut.elf", good.substr(0, 0x1010));
    // Program headers of 40 bytes where the class has 32: libelf would step by 32 and could
    // drop the second segment without a word.
    std::string entsize = good;
    entsize[42] = 40;  // e_phentsize of an ELF32 header, little-endian
    entsize[43] = 0;
    folder.write("entsize.elf", entsize);
    folder.write("text.elf", "not an executable\n");
    folder.write("empty.elf", "");
    struct Case {
        std::string title;
        std::string file;   // in the folder
        std::string error;  // the message, after "[ERROR_MESSAGE]ELF image <path>: "
    };
    const std::vector<Case> cases = {
        // an object file as the assembler leaves it has sections but no program headers
        {"no PT_LOAD", "good.elf.o",
         "it has no loadable segment (PT_LOAD with file bytes) to write!"},
        {"overlapping segments", "overlap.elf", "the segments at 0x4400 and 0x4480 overlap!"},
        {"cut inside the second segment", "cut.elf",
         "the file ends inside the segment at 0x12000 (file cut short)!"},
        {"above 32-bit addresses", "high.elf",
         "the segment at 0x100012000 of 0x64 bytes lies above 32-bit addresses!"},
        {"program headers not of the class's size", "entsize.elf",
         "its program headers are 40 bytes each (e_phentsize), not the 32 of its class!"},
        {"not ELF", "text.elf", "not an ELF file!"},
        {"empty file", "empty.elf", "not an ELF file!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Util util;
        const Read read = readRecords(ImageFormat::Elf, folder.file(c.file), util);
        EXPECT_TRUE(read.memory.empty()) << "bytes handed out before the refusal";
        EXPECT_EQ(read.error, "[ERROR_MESSAGE]ELF image " + folder.file(c.file) + ": " + c.error);
    }
}

TEST(BinaryImages, BytesFromTheLoadAddressAndRefusals) {
    Folder folder;
    const std::vector<uint8_t> bytes = pattern(40, 5);
    struct Case {
        std::string title;
        std::vector<uint8_t> content;  // of the file
        uint32_t load;                 // its load address
        std::string error;             // empty: read as the content at the address
    };
    // The limits follow from the 40 bytes: 0xFFF0 + 40 ends at 0x10017, beyond the 64 KB boundary;
    // 0xFFFFFFD8 + 40 has its last byte exactly at 0xFFFFFFFF; 0xFFFFFFE0 + 40 would need 8 bytes
    // more than the address space has.
    const std::vector<Case> cases = {
        {"at 0x4400", bytes, 0x4400, ""},
        {"across 64 KB", bytes, 0xFFF0, ""},
        {"up to the last 32-bit address", bytes, 0xFFFFFFD8, ""},
        {"past the last 32-bit address", bytes, 0xFFFFFFE0,
         "[ERROR_MESSAGE]Binary image " + folder.file("fw.bin") +
             " loaded at 0xffffffe0 runs past address 0xffffffff!"},
        {"empty",
         {},
         0x4400,
         "[ERROR_MESSAGE]Binary image " + folder.file("fw.bin") + " holds no bytes!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Each case overwrites the same file, so the messages above can name its path in advance.
        folder.write("fw.bin", c.content);
        Util util;
        const Read read = readRecords(ImageFormat::Binary, folder.file("fw.bin"), util, c.load);
        EXPECT_EQ(read.error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(read.memory, memoryOf({{c.load, c.content}}));
        }
    }
}

// One memory picture in every format, each file made by a tool from the same bytes.
struct Made {
    std::string title;
    ImageFormat format;
    // A full path, handed to the parser as it is.
    std::string file;
    // 0 for the formats that carry their own addresses.
    uint32_t load;
};

void expectSameAsIntelHex(const Folder& folder, const std::vector<Made>& files) {
    const std::string hex = folder.file("image.hex");
    for (const Made& made : files) {
        SCOPED_TRACE(made.title);
        Util util;
        for (uint16_t perPacket : {256, 32, 48}) {
            SCOPED_TRACE("packet size " + std::to_string(perPacket));
            EXPECT_EQ(blocksOf(made.format, made.file, util, perPacket, made.load),
                      blocksOf(ImageFormat::IntelHex, hex, util, perPacket));
        }
        for (uint32_t segmentSize : {512, 4096}) {
            SCOPED_TRACE("segment size " + std::to_string(segmentSize));
            const ProgrammedMemory got =
                verificationOf(made.format, made.file, util, segmentSize, made.load);
            const ProgrammedMemory want =
                verificationOf(ImageFormat::IntelHex, hex, util, segmentSize);
            EXPECT_TRUE(got.segments == want.segments);
            EXPECT_FALSE(got.segments.empty());
        }
    }
}

// The address length is in bytes: 2, 3 and 4 make S19, S28 and S37. The order has to match
// `endings` in the test below, which shares its index.
const std::vector<std::vector<std::string>> SREC_FORMATS = {
    {"-motorola", "-address-length=2"},
    {"-motorola", "-address-length=3"},
    {"-motorola", "-address-length=4"},
};

TEST(ImageFormats, EveryFormatYieldsTheBlocksAndEntriesOfIntelHex) {
    if (!tool_images::toolFound("srec_cat")) GTEST_SKIP() << "srec_cat is not installed";
    Folder folder;
    // Runs with gaps, one across a 64 KB boundary, one of 0x1100 bytes (past a 4 KB segment).
    const Picture picture = {{0x4400, pattern(0x1100, 1)},
                             {0x8000, pattern(0x130, 2)},
                             {0xFF80, pattern(0x200, 3)},
                             {0x2C000, pattern(0x40, 4)}};
    // `intelHex` puts an extended address record at 0x10000, in the middle of the run at 0xFF80.
    // It ends a segment there, so the other formats have to split that run into 0x80 and 0x180
    // bytes too.
    const std::string hex = folder.write("image.hex", tool_images::intelHex(picture));
    std::vector<Made> files;
    // S19 holds 16-bit addresses only: the part of the picture below 64 KB.
    const std::vector<std::string> endings = {"s19", "s28", "s37"};
    // Starts at 1 to leave out S19: the run at 0x2C000 does not fit 16-bit addresses. The next
    // test covers S19 with a smaller picture.
    for (size_t i = 1; i < endings.size(); ++i) {
        const std::string out = folder.file("image." + endings[i]);
        ASSERT_EQ(tool_images::srecCat(hex, out, {}, SREC_FORMATS[i]), "");
        files.push_back({"srec_cat " + endings[i], ImageFormat::SRecord, out, 0});
    }
    for (const auto& style : tool_images::elfStyles()) {
        if (!tool_images::missingTool(style).empty()) continue;  // reported by the ELF tests
        // The count of files made so far keeps the names apart: after the two S-record files the
        // first is image2.elf.
        const std::string name = "image" + std::to_string(files.size()) + ".elf";
        ASSERT_EQ(tool_images::linkElf(folder, name, picture, style), "");
        files.push_back({style.title, ImageFormat::Elf, folder.file(name), 0});
    }
    expectSameAsIntelHex(folder, files);
}

// Bytes without a period: a run read from the wrong place of the file cannot look right.
std::vector<uint8_t> noise(size_t count, uint32_t seed) {
    std::vector<uint8_t> bytes(count);
    for (auto& byte : bytes) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(seed >> 16);
    }
    return bytes;
}

// The reader takes a segment from the file a part at a time: runs longer than a part, one
// ending inside a part and across two 64 KB pages, come whole and in place. (Lengths are
// multiples of 8: some assemblers pad a section to that.)
TEST(ElfImages, SegmentsLongerThanOneReadYieldTheBlocksAndEntriesOfIntelHex) {
    Folder folder;
    const size_t part = ElfImageParser::CHUNK_BYTES;
    const Picture picture = {{0x4400, noise(part, 1)}, {0x1FFF0, noise(2 * part + 0x38, 2)}};
    folder.write("image.hex", tool_images::intelHex(picture));
    std::vector<Made> files;
    for (const auto& style : tool_images::elfStyles()) {
        if (!tool_images::missingTool(style).empty()) continue;  // reported by the tests above
        const std::string name = "long" + std::to_string(files.size()) + ".elf";
        ASSERT_EQ(tool_images::linkElf(folder, name, picture, style), "");
        files.push_back({style.title, ImageFormat::Elf, folder.file(name), 0});
    }
    if (files.empty()) GTEST_SKIP() << "no assembler and linker for ELF";
    expectSameAsIntelHex(folder, files);
    Util util;
    EXPECT_EQ(readRecords(ImageFormat::Elf, files[0].file, util).memory, memoryOf(picture));
}

TEST(ImageFormats, OneRunAsS19AndBinaryYieldsTheBlocksAndEntriesOfIntelHex) {
    if (!tool_images::toolFound("srec_cat")) GTEST_SKIP() << "srec_cat is not installed";
    Folder folder;
    // A single run, since a binary file cannot express gaps, and one that ends at 0x6E30, within
    // the 16-bit addresses of S19.
    const Picture picture = {{0x4400, pattern(0x2A30, 6)}};
    folder.write("image.hex", tool_images::intelHex(picture));
    const std::string hex = folder.file("image.hex");
    ASSERT_EQ(tool_images::srecCat(hex, folder.file("image.s19"), {}, SREC_FORMATS[0]), "");
    // The offset moves the data down to 0, so the binary file begins with the first data byte
    // instead of filler for the addresses below 0x4400. The load address given below moves it
    // back.
    ASSERT_EQ(
        tool_images::srecCat(hex, folder.file("image.bin"), {"-offset", "-0x4400"}, {"-binary"}),
        "");
    expectSameAsIntelHex(
        folder, {{"srec_cat s19", ImageFormat::SRecord, folder.file("image.s19"), 0},
                 {"srec_cat binary", ImageFormat::Binary, folder.file("image.bin"), 0x4400}});
}

}  // namespace
