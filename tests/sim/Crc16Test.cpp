#include <gtest/gtest.h>

#include <string>

#include "Crc16.h"
#include "Protocol.h"

namespace {

struct CrcCase {
    const char* name;
    sim::Bytes input;
    uint16_t expected;
};

const sim::Bytes DIGITS{'1', '2', '3', '4', '5', '6', '7', '8', '9'};

const CrcCase CASES[] = {
    {"empty", {}, 0xFFFF},                  // nothing folded in: the initial value
    {"digits", DIGITS, 0x29B1},             // the catalogue's check value
    {"mass erase packet", {0x15}, 0xA364},  // checksum bytes 64 A3 of the MASS_ERASE frame
    {"version packet", {0x19}, 0x62E8},     // checksum bytes E8 62 of the TX_BSL_VERSION frame
};

TEST(Crc16, KnownVectors) {
    for (const CrcCase& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sim::Crc16::of(c.input), c.expected);
    }
}

TEST(Crc16, ByteByByteEqualsWholeBuffer) {
    sim::Crc16 crc;
    for (uint8_t byte : DIGITS) {
        crc.add(byte);
    }
    EXPECT_EQ(crc.value(), 0x29B1);
}

}  // namespace
