#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "IntelHex.h"

namespace {

using sim::Bytes;
using sim::IntelHex;
using sim::Memory;
using sim::MemoryKind;

std::string saved(const Memory& memory) {
    std::ostringstream out;
    IntelHex::write(out, memory);
    return out.str();
}

// A record's last byte makes the sum of its bytes zero modulo 256. For the first,
// 03+44+00+00+AA+BB+CC is 0x278, and 0x78 needs 0x88.
TEST(IntelHex, WritesRecordsAndPageChanges) {
    Memory memory(MemoryKind::Flash);
    memory.store(0x4400, {0xAA, 0xBB, 0xCC});
    Bytes twenty;
    for (uint8_t i = 1; i <= 20; ++i) {
        twenty.push_back(i);
    }
    // Eight of the twenty bytes fit below 0x10000. The other twelve follow an address record for
    // the next page.
    memory.store(0xFFF8, twenty);  // crosses into the second 64 KiB page
    EXPECT_EQ(saved(memory),
              ":03440000AABBCC88\n"
              ":08FFF8000102030405060708DD\n"  // a record never crosses the page end
              ":020000040001F9\n"
              ":0C000000090A0B0C0D0E0F101112131446\n"
              ":00000001FF\n");
}

TEST(IntelHex, EmptyMemoryIsJustTheEndRecord) {
    EXPECT_EQ(saved(Memory(MemoryKind::Flash)), ":00000001FF\n");
}

TEST(IntelHex, SixteenBytesPerRecord) {
    Memory memory(MemoryKind::Flash);
    memory.store(0x1000, Bytes(33, 0x00));
    std::istringstream lines(saved(memory));
    std::string line;
    std::vector<size_t> counts;
    while (std::getline(lines, line)) {
        // The two digits after the colon are the byte count: 33 bytes give 16, 16 and 1, and the
        // end record gives 0.
        counts.push_back(std::stoul(line.substr(1, 2), nullptr, 16));
    }
    EXPECT_EQ(counts, (std::vector<size_t>{16, 16, 1, 0}));
}

TEST(IntelHex, RoundTrip) {
    Memory original(MemoryKind::Flash);
    original.store(0x0000, {0x01});
    original.store(0x4400, Bytes(300, 0x5A));
    original.store(0x1FFF0, Bytes(40, 0x00));
    original.store(0x20000000, {0x12, 0x34, 0xFF, 0x56});
    // Ends exactly at the top of the 32-bit address space, where an end address kept in 32 bits
    // would wrap to 0.
    original.store(0xFFFFFFF0, Bytes(16, 0x77));

    std::istringstream in(saved(original));
    Memory loaded(MemoryKind::Flash);
    IntelHex::read(in, loaded);
    const auto a = original.runs();
    const auto b = loaded.runs();
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].address, b[i].address);
        EXPECT_EQ(a[i].data, b[i].data);
    }
}

// The first base puts offset 0x0010 at 0x10010. The segment record then replaces that base instead
// of adding to it, so offset 0x0002 lands at 0x10002.
TEST(IntelHex, ReadsAddressRecordsAndToleratesLineEnds) {
    std::istringstream in(
        ":020000040001F9\r\n"
        ":0100100042AD\r\n"
        "\n"
        ":020000021000EC\n"  // segment base 0x1000 * 16
        ":0100020043BA\n"
        ":0400000500001234B1\n"  // start address: ignored
        ":00000001FF\n"
        ":01000000FF00\n");  // after the end: not read
    Memory memory(MemoryKind::Flash);
    IntelHex::read(in, memory);
    EXPECT_EQ(memory.at(0x10010), 0x42);
    EXPECT_EQ(memory.at(0x10002), 0x43);
    // A third run would mean that the start address or the record after the end had been stored.
    EXPECT_EQ(memory.runs().size(), 2u);
}

TEST(IntelHex, ASegmentOffsetWrapsInsideItsSegment) {
    // Base 0xF000 * 16: four bytes at offset 0xFFFE go to 0xFFFFE, 0xFFFFF, 0xF0000, 0xF0001.
    std::istringstream in(
        ":02000002F0000C\n"
        ":04FFFE001122334455\n"
        ":00000001FF\n");
    Memory memory(MemoryKind::Flash);
    IntelHex::read(in, memory);
    EXPECT_EQ(memory.read(0xFFFFE, 2), (Bytes{0x11, 0x22}));
    EXPECT_EQ(memory.read(0xF0000, 2), (Bytes{0x33, 0x44}));
    EXPECT_EQ(memory.at(0x100000), Memory::ERASED);
}

TEST(IntelHex, RefusesMalformedInput) {
    struct BadCase {
        const char* text;
        const char* message;
    } cases[] = {
        {"0100000042BD\n:00000001FF\n", "line 1: record does not start with ':'"},
        {":0100000042BE\n:00000001FF\n", "line 1: checksum wrong"},
        {":01000000G2BD\n:00000001FF\n",
         "line 1: record holds a character that is not a hex digit"},
        {":0200000042BC\n:00000001FF\n", "line 1: byte count does not match the record's length"},
        {":0100000042B\n", "line 1: record has a wrong number of digits"},
        {":00000006FA\n", "line 1: unknown record type 6"},
        {":0100000042BD\n", "no end record (:00000001FF)"},
        {"", "no end record (:00000001FF)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::istringstream in(c.text);
        Memory memory(MemoryKind::Flash);
        try {
            IntelHex::read(in, memory);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // The whole message is compared, so rewording an error in the reader means changing
            // this table too.
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(IntelHex, DirectoryIsNotAnImage) {
    Memory memory(MemoryKind::Flash);
    // On Linux a directory can be opened for reading and just the read fails, so a check of the
    // open alone would not be enough.
    EXPECT_THROW(IntelHex::readFile("/tmp", memory), std::runtime_error);
}

}  // namespace
