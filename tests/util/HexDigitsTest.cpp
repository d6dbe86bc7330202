/*
 * Checks the two-character hexadecimal reader over all 65536 character pairs and the upper-case
 * digit table over all 256 byte values, with the C library as the reference for both.
 */
#include "util/HexDigits.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

// Every pair of characters against the C library's reading of the same two characters.
TEST(HexDigits, EveryPairOfCharactersDecodesAsStrtoulDoesOrIsRefused) {
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const char text[3] = {static_cast<char>(a), static_cast<char>(b), '\0'};
            // strtoul alone cannot tell which pairs to refuse: it would skip the blank in " 1",
            // take the sign in "+1" and stop early in "1g".
            const bool digits = std::isxdigit(a) && std::isxdigit(b);
            uint8_t byte = 0x5A;
            const bool decoded = hex_digits::pair(text, byte);
            ASSERT_EQ(decoded, digits) << "characters " << a << ", " << b;
            if (digits) {
                ASSERT_EQ(byte, std::strtoul(text, nullptr, 16)) << text;
            } else {
                ASSERT_EQ(byte, 0x5A) << "a refused pair leaves the byte as it was";
            }
        }
    }
}

TEST(HexDigits, UpperDigitsWriteBackWhatIsRead) {
    for (int v = 0; v < 256; ++v) {
        // For v = 0xAB the digits come from entries 10 and 11.
        const char text[2] = {hex_digits::UPPER[v >> 4], hex_digits::UPPER[v & 0xF]};
        char expected[3];
        std::snprintf(expected, sizeof expected, "%02X", v);
        EXPECT_EQ(std::string(text, 2), expected);
        uint8_t byte = 0;
        ASSERT_TRUE(hex_digits::pair(text, byte));
        EXPECT_EQ(byte, v);
    }
}
