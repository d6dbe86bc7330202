/*
 * Checks how SerialFormat turns a serial number into the bytes of a chosen layout. parse reads the
 * layout's name and throws on an unknown one; the resulting object then gives its size, its
 * largest number and the bytes of a given number. bytes throws when the number is too large
 * instead of cutting it, so the tests try both the largest number and the one after it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "SerialFormat.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(SerialFormat, NumbersInEveryLayout) {
    struct Case {
        std::string format;
        std::uint64_t number;
        Bytes bytes;  // in memory order
    };
    // Little-endian layouts put the low byte first: 1000 is 0x3e8 and gives e8 03 00 00. The ascii
    // layouts write one character per digit and bcd two digits per byte, both high digit first and
    // filled with zeros, so 907 in bcd:2 is 09 07. The largest 64-bit number has 20 digits and
    // just fills bcd:10 and ascii:20.
    const Case cases[] = {
        {"le32", 1000, {0xe8, 0x03, 0x00, 0x00}},
        {"le32", 0xFFFFFFFF, {0xff, 0xff, 0xff, 0xff}},
        {"be32", 0x12345678, {0x12, 0x34, 0x56, 0x78}},
        {"le16", 0x1234, {0x34, 0x12}},
        {"be16", 0x1234, {0x12, 0x34}},
        {"be16", 0, {0x00, 0x00}},
        {"ascii:6", 1042, {'0', '0', '1', '0', '4', '2'}},
        {"ascii:1", 9, {'9'}},
        {"ascii:4", 9999, {'9', '9', '9', '9'}},
        {"bcd:3", 123456, {0x12, 0x34, 0x56}},
        {"bcd:2", 907, {0x09, 0x07}},
        {"bcd:1", 99, {0x99}},
        {"bcd:10",
         18446744073709551615ull,
         {0x18, 0x44, 0x67, 0x44, 0x07, 0x37, 0x09, 0x55, 0x16, 0x15}},
        {"ascii:20", 18446744073709551615ull, {'1', '8', '4', '4', '6', '7', '4', '4', '0', '7',
                                               '3', '7', '0', '9', '5', '5', '1', '6', '1', '5'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format + " " + std::to_string(c.number));
        const SerialFormat format = SerialFormat::parse(c.format);
        EXPECT_EQ(format.bytes(c.number), c.bytes);
        EXPECT_EQ(format.size(), c.bytes.size());
        EXPECT_EQ(format.name(), c.format);
    }
    EXPECT_EQ(SerialFormat().name(), "le32") << "the default";
}

TEST(SerialFormat, NumbersThatDoNotFitAreRefused) {
    struct Case {
        std::string format;
        std::uint64_t number;  // one past the largest
        std::string message;
    };
    // The limit of a decimal layout follows from its digits: bcd:2 has two bytes, so four digits
    // and at most 9999. The binary ones end at 2^16 - 1 or 2^32 - 1.
    const Case cases[] = {
        {"le32", 0x100000000ull,
         "[ERROR_MESSAGE]The serial number 4294967296 does not fit the format le32 (at most "
         "4294967295)"},
        {"be16", 0x10000, "does not fit the format be16 (at most 65535)"},
        {"le16", 0x10000, "does not fit the format le16 (at most 65535)"},
        {"ascii:4", 10000,
         "The serial number 10000 does not fit the format ascii:4 (at most 9999)"},
        {"bcd:2", 10000, "does not fit the format bcd:2 (at most 9999)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const SerialFormat format = SerialFormat::parse(c.format);
        EXPECT_EQ(format.largest(), c.number - 1);
        // The largest number itself must pass, so the limit is inclusive.
        EXPECT_NO_THROW(format.bytes(c.number - 1));
        try {
            format.bytes(c.number);
            ADD_FAILURE() << "accepted " << c.number;
        } catch (const std::runtime_error& e) {
            // Most cases give just a part of the message, so it is searched for, not compared
            // whole.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(SerialFormat, UnknownFormatsAreRefused) {
    // Names must match exactly, including case and without blanks around them. 21 and 11 are one
    // past the ascii and bcd limits, and 004 is refused although its value would be in range.
    for (const std::string text :
         {"", "le64", "LE32", "ascii", "ascii:", "ascii:0", "ascii:21", "bcd:0", "bcd:11", "bcd:-1",
          "bcd:x", "ascii:4x", "hex:4", "ascii:004", "le32 "}) {
        SCOPED_TRACE("'" + text + "'");
        try {
            SerialFormat::parse(text);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "[ERROR_MESSAGE]--serial-format needs le32, be32, le16, be16, ascii:N (1 to "
                      "20 digits) or bcd:N (1 to 10 bytes), not '" +
                          text + "'");
        }
    }
}

}  // namespace
