// TRELVO_UNIT_DATA's text as the gang runner writes it and the program reads it back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/UnitDataText.h"
#include "util/UsageError.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(UnitDataText, WhatTheGangWritesTheProgramReads) {
    struct Case {
        uint32_t address;
        Bytes bytes;
        const char* text;
    } cases[] = {
        {0x1800, {0xE8, 0x03, 0x00, 0x00}, "0x1800:e8030000"},
        {0, {0x01}, "0x0:01"},
        {0xFFFFFFFF, {0xAB}, "0xffffffff:ab"},  // the last byte of the address space
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(UnitDataText::format(c.address, c.bytes), c.text);
        const std::vector<DataBlock> runs = UnitDataText::parse(c.text);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].startAddress, c.address);
        EXPECT_EQ(runs[0].data, c.bytes);
    }
    // Several runs, the address without its prefix and in upper case.
    const std::vector<DataBlock> runs = UnitDataText::parse("1800:0102,0X2000:FF");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].startAddress, 0x2000u);
    EXPECT_EQ(runs[1].data, Bytes{0xFF});
}

TEST(UnitDataText, AnythingElseIsAUsageError) {
    const char* const refused[] = {
        "",                 // no run at all
        "1800",             // no colon
        "1800:",            // no bytes
        "1800:123",         // half a byte
        "1800:zz",          // not hexadecimal
        "123456789:00",     // an address of nine digits
        "0xffffffff:0102",  // past the last address
        "1800:01,",         // an empty run after the comma
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_THROW(UnitDataText::parse(text), UsageError);
    }
}

}  // namespace
