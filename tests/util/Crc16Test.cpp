// The checksum's table: every entry against the bitwise form, and whole runs against frames
// and checksums known from outside the program; the accumulator a caller holds.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/Crc16.h"
#include "util/Crc16Table.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Crc16Table, EveryByteFromEveryKindOfStartMatchesTheBitwiseForm) {
    // Starts that set each half of the remainder on its own, both, and neither.
    const uint16_t starts[] = {0x0000, 0xFFFF, 0x00FF, 0xFF00, 0x1234, 0x8000, 0x0001};
    for (const uint16_t start : starts) {
        for (unsigned byte = 0; byte < 256; ++byte) {
            SCOPED_TRACE("start " + std::to_string(start) + ", byte " + std::to_string(byte));
            EXPECT_EQ(Crc16Table::add(start, static_cast<uint8_t>(byte)),
                      Crc16Table::bitwise(start, static_cast<uint8_t>(byte)));
        }
    }
}

TEST(Crc16Table, KnownChecksums) {
    struct Case {
        const char* name;
        Bytes bytes;
        uint16_t crc;  // as the frame carries it: low byte first on the line
    } cases[] = {
        {"no bytes: the start value", {}, 0xFFFF},
        {"MASS_ERASE, frame 80 01 00 15 64 A3", {0x15}, 0xA364},
        {"TX_BSL_VERSION, frame 80 01 00 19 E8 62", {0x19}, 0x62E8},
        {"the catalogue's check value of \"123456789\"",
         {'1', '2', '3', '4', '5', '6', '7', '8', '9'},
         0x29B1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Crc16Table::of(c.bytes.data(), c.bytes.size()), c.crc);
    }
}

TEST(Crc16Table, ARunContinuesWhereTheLastStopped) {
    const Bytes bytes{0x10, 0x00, 0x44, 0x00, 0xAA, 0x55, 0xFF};
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        const uint16_t first = Crc16Table::of(bytes.data(), cut);
        EXPECT_EQ(Crc16Table::of(bytes.data() + cut, bytes.size() - cut, first),
                  Crc16Table::of(bytes.data(), bytes.size()));
    }
}

// Byte by byte, a run at once, or in two parts: the same value, halves included.
TEST(Crc16, AnAccumulatorAddsUpLikeTheTable) {
    const Bytes bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    Crc16 byByte;
    for (uint8_t byte : bytes) byByte.add(byte);
    Crc16 inParts;
    inParts.add(bytes.data(), 5);
    inParts.add(bytes.data() + 5, bytes.size() - 5);
    for (const Crc16& sum : {byByte, inParts}) {
        EXPECT_EQ(sum.value(), 0x29B1);
        EXPECT_EQ(sum.low(), 0xB1);
        EXPECT_EQ(sum.high(), 0x29);
    }
    EXPECT_EQ(Crc16::of(bytes), 0x29B1);
    EXPECT_EQ(Crc16().value(), 0xFFFF);  // nothing added: the start value
}

}  // namespace
