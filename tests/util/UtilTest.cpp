/*
 * Checks Util's word tables, lookups, family and protocol rules, text conversions and the data
 * blocks it builds. Most tests walk a table of cases, one call per row, with a trace that names
 * the row. Refusals arrive as std::runtime_error, which errorOf turns into text, so a row can hold
 * both the value and the error expected. Each test makes its own Util, because the object keeps
 * the blocks it builds; where a test calls the same object again, it shows that the second call
 * replaces the first result.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/CoutCapture.h"
#include "util/Util.h"

namespace {

// Runs `f` and returns the runtime error's text, or "" when nothing was thrown.
template <typename F>
std::string errorOf(F f) {
    // Only runtime errors become text. Another kind of exception passes through and fails the
    // test, and one with an empty text would look like success.
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Each case either converts to its value or is refused with exactly its error text.
template <typename Case, typename Convert>
void expectConversions(const std::vector<Case>& cases, Convert convert) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // decltype gives the member's declared type without the const of the loop variable, so
        // this can be assigned to: uint32_t for the number tables, uint8_t for the byte table.
        decltype(c.value) value = 0;
        EXPECT_EQ(errorOf([&] { value = convert(c.text); }), c.error);
        // A refused conversion throws before the assignment in the lambda, so value still holds
        // its 0 and there is nothing to compare.
        if (*c.error == '\0') {
            EXPECT_EQ(value, c.value);
        }
    }
}

}  // namespace

TEST(UtilTables, WordsAreInEnumerationOrder) {
    Util util;
    // The vector's position is the enumeration's value, so a word added to one has to be added to
    // the other at the same place. The size is asserted first because the at() calls below would
    // throw on a shorter table.
    ASSERT_EQ(util.ptrCommandsVector()->size(), 32u);
    EXPECT_EQ(util.ptrCommandsVector()->at(static_cast<size_t>(Command::RX_UNIT_DATA)),
              "RX_UNIT_DATA");
    EXPECT_EQ(util.ptrCommandsVector()->at(static_cast<size_t>(Command::RX_DATA_BLOCK_CHANGED)),
              "RX_DATA_BLOCK_CHANGED");
    EXPECT_EQ(util.ptrCommandsVector()->at(static_cast<size_t>(Command::MASS_ERASE)), "MASS_ERASE");
    EXPECT_EQ(util.ptrCommandsVector()->at(static_cast<size_t>(Command::CUSTOM_COMMAND)),
              "CUSTOM_COMMAND");
    ASSERT_EQ(util.ptrFamilyVector()->size(), 14u);
    EXPECT_EQ(util.ptrFamilyVector()->at(4), "871x_family");
    EXPECT_EQ(util.ptrFamilyVector()->at(6), "2xx");
    EXPECT_EQ(util.ptrFamilyVector()->at(7), "3xx");
    EXPECT_EQ(util.ptrFamilyVector()->at(13), "Crypto");
    EXPECT_EQ(*util.ptrProtocolVector(), (std::vector<std::string>{"Uart", "I2c", "Spi", "Usb"}));
}

TEST(UtilLookups, WordLookupsIgnoreCaseAndReturnWhatTheyFound) {
    Util util;
    for (const char* word : {"MASS_ERASE", "mass_erase", "Mass_Erase"}) {
        SCOPED_TRACE(word);
        EXPECT_TRUE(util.checkExistence(word, util.ptrCommandsVector()));
        // The position found here is also the value of Command::MASS_ERASE, since words and
        // enumeration share one order.
        EXPECT_EQ(util.indexOf(word, *util.ptrCommandsVector()), std::optional<size_t>(7));
        EXPECT_EQ(util.commandOf(word), Command::MASS_ERASE);
    }
    EXPECT_FALSE(util.checkExistence("MASS-ERASE", util.ptrCommandsVector()));
    EXPECT_EQ(util.commandOf("MASS-ERASE"), std::nullopt);
    EXPECT_EQ(util.familyOf("871X_FAMILY"), Family::G871xfamily);
    EXPECT_EQ(util.familyOf("Uart"), std::nullopt);
    EXPECT_EQ(util.protocolOf("uart"), Protocol::Uart);
    EXPECT_EQ(util.protocolOf("Flash"), std::nullopt);
}

TEST(UtilLookups, RateLookupReadsLeadingDigits) {
    Util util;
    struct Case {
        const char* token;
        bool found;
        // Position 0 is a real hit, the one for 9600, so a miss needs the separate flag; index is
        // ignored when found is false.
        uint8_t index;
    } cases[] = {
        {"115200", true, 4},   {"115200x", true, 4}, {"09600", true, 0},
        {"0x1C200", false, 0}, {"", false, 0},       {"19200", true, 1},
    };
    // The token is compared as a number, not as text: "09600" is 9600, and "115200x" stops at the
    // x. "0x1C200" would be 115200 in hexadecimal, but the decimal digits end after the 0, and 0
    // is no rate.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        ASSERT_EQ(util.checkExistence(c.token, util.ptrUartBaudRateVector()), c.found);
        EXPECT_EQ(util.indexOf(c.token, *util.ptrUartBaudRateVector()),
                  c.found ? std::optional<size_t>(c.index) : std::nullopt);
    }
}

TEST(UtilLookups, PrefixTest) {
    Util util;
    // The third argument is the length of the prefix, 8 for "/dev/tty". "/dev/tt" has only 7
    // characters and is refused though all of them match.
    EXPECT_TRUE(util.checkExistence("/DEV/TTYUSB0", "/dev/tty", 8));
    EXPECT_TRUE(util.checkExistence("/dev/ttySIM1", "/dev/tty", 8));
    EXPECT_FALSE(util.checkExistence("/dev/tt", "/dev/tty", 8));
    EXPECT_FALSE(util.checkExistence("/dev/serial0", "/dev/tty", 8));
}

TEST(UtilLookups, FileEndingIgnoresCase) {
    struct Case {
        const char* name;
        const char* ending;
        bool ends;
    };
    // "a.hx" is as long as ".hex", so it is refused for its characters and not for its length.
    const Case cases[] = {
        {"image.hex", ".hex", true}, {"IMAGE.HEX", ".hex", true},
        {"a.Txt", ".TXT", true},     {".hex", ".hex", true},        // the ending alone
        {"hex", ".hex", false},                                     // shorter than the ending
        {"a.hx", ".hex", false},     {"a.hex.bak", ".hex", false},  // only the very end counts
        {"", ".txt", false},
    };
    Util util;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.ending);
        EXPECT_EQ(util.hasEnding(c.name, c.ending), c.ends);
    }
}

TEST(UtilRules, GeneralizeFamily) {
    Util util;
    // The position in this list is the family's value: 0 and 1 belong to R7xx, 2 to 4 to G871x, 5
    // to 9 to Flash, 10 to 12 to Fram, and 13 is Crypto. A family inserted in the enumeration
    // shifts the rows after it.
    const Family groups[] = {Family::R7xx,  Family::R7xx,  Family::G871x, Family::G871x,
                             Family::G871x, Family::Flash, Family::Flash, Family::Flash,
                             Family::Flash, Family::Flash, Family::Fram,  Family::Fram,
                             Family::Fram,  Family::Crypto};
    for (uint32_t value = 0; value < 14; ++value) {
        SCOPED_TRACE(value);
        const Family group = util.generalizeFamily(static_cast<Family>(value));
        EXPECT_EQ(group, groups[value]);
        // A group is a family too and maps to itself, so calling the function on a value already
        // generalized changes nothing.
        EXPECT_EQ(util.generalizeFamily(group), group);
    }
}

TEST(UtilRules, FamilyProtocolCombinations) {
    Util util;
    // Uart, I2c, Spi, Usb per group.
    struct Row {
        // Rows hold the groups that generalizeFamily returns, not the single families, and allowed
        // is indexed by the protocol's value.
        Family group;
        bool allowed[4];
    } rows[] = {
        {Family::R7xx, {true, true, true, false}},    {Family::G871x, {true, false, false, false}},
        {Family::Flash, {true, false, false, true}},  {Family::Fram, {true, true, false, false}},
        {Family::Crypto, {true, true, false, false}},
    };
    for (const auto& row : rows) {
        for (uint32_t p = 0; p < 4; ++p) {
            SCOPED_TRACE(testing::Message() << static_cast<uint32_t>(row.group) << "/" << p);
            EXPECT_EQ(util.combinationFamilyProtocol(row.group, static_cast<Protocol>(p)),
                      row.allowed[p]);
        }
    }
}

TEST(UtilRules, CheckBaudRateDefaultsAndMessages) {
    Util util;
    struct Case {
        Protocol protocol;
        // Tells whether the script gave a rate for the row's own protocol. The call below has one
        // flag each for UART, I2C and SPI, and only the matching one can be set. USB has none, so
        // its row gets 9600 without a note.
        bool seen;
        // The rate passed in is 100000 in each row. For I2C that is also the default, so there
        // only the note shows that the default was taken.
        uint32_t expected;
        const char* output;
    } cases[] = {
        {Protocol::Uart, true, 100000, ""},
        {Protocol::Uart, false, 9600,
         "\tBaud rate setup for UART is not given / wrong\n\tIt will be setup to the default "
         "9600baud\n"},
        {Protocol::I2c, false, 100000,
         "\tBaud rate setup for I2C is not given / wrong\n\tIt will be setup to the default "
         "100kHz\n"},
        {Protocol::Spi, false, 125000, "\tIt will be setup to the default 125kHz\n"},
        {Protocol::Spi, true, 100000, ""},
        {Protocol::Usb, false, 9600, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<uint32_t>(c.protocol));
        CoutCapture capture;
        std::vector<std::string> notes;
        EXPECT_EQ(util.checkBaudRate(c.protocol, 100000, c.seen && c.protocol == Protocol::Uart,
                                     c.seen && c.protocol == Protocol::I2c,
                                     c.seen && c.protocol == Protocol::Spi, notes),
                  c.expected);
        // The notes come without a line end; one is added to each, so the expected output can be
        // written as a single string.
        std::string lines;
        for (const std::string& note : notes) lines += note + "\n";
        EXPECT_EQ(lines, c.output);
        EXPECT_EQ(capture.text(), "");  // the caller shows them
    }
}

TEST(UtilRules, CommandClasses) {
    Util util;
    int rx = 0, tx = 0, pc = 0;
    // The totals below cover the values 0 to 29. Putting another command of that range into a
    // class changes its total.
    for (uint32_t value = 0; value < 30; ++value) {
        const auto command = static_cast<Command>(value);
        const int classes =
            util.isRxCommand(command) + util.isTxCommand(command) + util.isPcCommand(command);
        // At most one class, not exactly one: the totals add up to 13 of the 30 values, and the
        // other 17 are in no class.
        EXPECT_LE(classes, 1) << value;
        rx += util.isRxCommand(command);
        tx += util.isTxCommand(command);
        pc += util.isPcCommand(command);
    }
    EXPECT_EQ(rx, 9);
    EXPECT_EQ(tx, 2);
    EXPECT_EQ(pc, 2);
    EXPECT_TRUE(util.isRxCommand(Command::CUSTOM_COMMAND));
    EXPECT_TRUE(util.isRxCommand(Command::JTAG_PASSWORD));
    EXPECT_FALSE(util.isRxCommand(Command::TX_DATA_BLOCK));
    EXPECT_TRUE(util.isTxCommand(Command::TX_DATA_BLOCK_32));
    EXPECT_TRUE(util.isPcCommand(Command::DELAY));
}

TEST(UtilConversions, LineTokens) {
    Util util;
    using V = std::vector<std::string>;
    // Commas, spaces, tabs, dashes and carriage returns all separate, and a run of them counts as
    // one, so no empty tokens arise. A line of separators alone gives no token.
    EXPECT_EQ(util.getTokens("MODE,,2xx  UART"), (V{"MODE", "2xx", "UART"}));
    EXPECT_EQ(util.getTokens("MODE\t2xx-UART\r"), (V{"MODE", "2xx", "UART"}));
    EXPECT_EQ(util.getTokens(""), V{});
    EXPECT_EQ(util.getTokens("   \r"), V{});
}

TEST(UtilConversions, DoubleQuotesKeepSeparatorsInOneToken) {
    Util util;
    using V = std::vector<std::string>;
    struct Case {
        const char* line;
        V tokens;
    } cases[] = {
        {"RX_DATA_BLOCK \"build-out/app v2.hex\"", {"RX_DATA_BLOCK", "build-out/app v2.hex"}},
        {"TX_DATA_BLOCK 0 1 \"a,b.txt\"", {"TX_DATA_BLOCK", "0", "1", "a,b.txt"}},
        {"X dir/\"my app\".hex", {"X", "dir/my app.hex"}},  // quotes inside a token
        {"X \"\" y", {"X", "", "y"}},                       // an empty name stays one
        {"X my-app_v1.2.hex", {"X", "my", "app_v1.2.hex"}},  // unquoted, the dash still splits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(util.getTokens(c.line), c.tokens);
    }
    // A quoted "//" is a name, not the start of a comment.
    EXPECT_EQ(util.commandTokens("RX_DATA_BLOCK \"//x.hex\" // comment"),
              (V{"RX_DATA_BLOCK", "//x.hex"}));
    // With a second argument getTokens reads a bracket list instead of a line. Quotes work there
    // as well: without them the dash would split my-dump.txt in two.
    V out;
    util.getTokens("[\"my-dump.txt\",0x4400,0x4500]", &out);
    EXPECT_EQ(out, (V{"my-dump.txt", "0x4400", "0x4500"}));
    EXPECT_EQ(errorOf([&] { util.getTokens("RX_DATA_BLOCK \"app.hex"); }),
              "[ERROR_MESSAGE]A double quote is not closed: RX_DATA_BLOCK \"app.hex");
    // Where each token stood, for a hint that quotes the name as it was written.
    const auto at = util.commandTokensAt("RX \"a b\"-c");
    // The line is RX "a b"-c. The opening quote stands at 3 and the closing one at 7, so the range
    // 3 to 8 takes in both quotes and ends one past the last. The token's text is shorter than its
    // range, so positions can't be worked out from it.
    ASSERT_EQ(at.size(), 3u);
    EXPECT_EQ(at[1].begin, 3u);
    EXPECT_EQ(at[1].end, 8u);
    EXPECT_TRUE(at[1].quoted);
    EXPECT_FALSE(at[2].quoted);
}

TEST(UtilConversions, BracketLists) {
    Util util;
    using V = std::vector<std::string>;
    // The list reader appends to what the vector holds, so a caller that reuses one has to clear
    // it first, as done below.
    V out{"kept"};
    util.getTokens("[4400,4500-4600]", &out);
    EXPECT_EQ(out, (V{"kept", "4400", "4500", "4600"}));
    out.clear();
    // Inside brackets a space belongs to the token; only the comma and the dash separate there.
    util.getTokens("[a b,c]", &out);
    EXPECT_EQ(out, (V{"a b", "c"}));
    // None of these begins with an opening bracket, and that is what gets them refused.
    for (const char* bad : {"4400]", "", "ttyS0"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(errorOf([&] { util.getTokens(bad, &out); }),
                  "Wrong brackets for union of parameters!");
    }
    out.clear();
    // An opening bracket with nothing after it counts as an empty list, not as an error.
    util.getTokens("[", &out);
    EXPECT_TRUE(out.empty());
}

TEST(UtilConversions, Decimal) {
    Util util;
    struct Case {
        // A std::string and not a plain pointer, because some cases hold NUL bytes and a pointer's
        // text would end at the first one.
        std::string text;
        uint32_t value;
        const char* error;
    };
    // Whitespace is dropped, also between digits, so "1\t00" is 100. The literals with a NUL are
    // written in two pieces because "\000" in one piece would be a single octal escape; the count
    // of 4 then takes in '1', the NUL and two zeros. In the message that NUL shows as \x00,
    // followed by the two zeros.
    const std::vector<Case> cases = {
        {"100", 100, ""},
        {"100\r", 100, ""},
        {"1\t00", 100, ""},
        {"4294967295", 0xFFFFFFFF, ""},
        {"12ab", 0, "[ERROR_MESSAGE]Wrong decimal parameters : 12ab"},
        {"abc", 0, "[ERROR_MESSAGE]Wrong decimal parameters : abc"},
        {"", 0, "[ERROR_MESSAGE]Wrong decimal parameters : "},
        // Too large for its field: refused, never cut to the low 32 bits.
        {"4294967296", 0, "[ERROR_MESSAGE]Value 4294967296 does not fit in 32 bits!"},
        {"4294976896", 0,
         "[ERROR_MESSAGE]Value 4294976896 does not fit in 32 bits!"},  // 9600 + 2^32
        {"18446744073709551615", 0,  // 2^64 - 1: a number, but not one of 32 bits
         "[ERROR_MESSAGE]Value 18446744073709551615 does not fit in 32 bits!"},
        // Beyond 64 bits the reader takes it for no number at all.
        {"99999999999999999999", 0,
         "[ERROR_MESSAGE]Wrong decimal parameters : 99999999999999999999"},
        {"-1", 0, "[ERROR_MESSAGE]Value -1 does not fit in 32 bits!"},
        // A NUL byte is part of the text; the number stops before it, so the text is refused.
        {std::string("1\0"
                     "00",
                     4),
         0, "[ERROR_MESSAGE]Wrong decimal parameters : 1\\x0000"},
        {std::string("100\0", 4), 0, "[ERROR_MESSAGE]Wrong decimal parameters : 100\\x00"},
    };
    expectConversions(cases,
                      [&](const std::string& text) { return util.convertNumStringToUlong(text); });
}

TEST(UtilConversions, Hexadecimal) {
    Util util;
    struct Case {
        std::string text;
        uint32_t value;
        const char* error;
    };
    // The two refusals name different texts: a malformed number is shown without its 0x, one that
    // is too large as it was written. Repeated prefixes are all taken off, so "0x0x10" is 16.
    // Sixteen F still fit in 64 bits and get the message about the size; twenty do not and count
    // as malformed. Cut to 32 bits, 0x10000ddf9 would become 0xddf9, which looks like a proper
    // value, and so it is refused.
    const std::vector<Case> cases = {
        {"0x1F", 31, ""},
        {"0X1f", 31, ""},
        {"1f", 31, ""},
        {"0x0x10", 16, ""},
        {"FFFFFFFF", 0xFFFFFFFF, ""},
        {"0x00000000ffffffff", 0xFFFFFFFF, ""},  // leading zeros do not make it wider
        {"0x", 0, "[ERROR_MESSAGE]Wrong hexadecimal input:"},
        {"ZZ", 0, "[ERROR_MESSAGE]Wrong hexadecimal input:ZZ"},
        {"0x12G", 0, "[ERROR_MESSAGE]Wrong hexadecimal input:12G"},
        // Too large: the message names the text as written, prefix included.
        {"1FFFFFFFF", 0, "[ERROR_MESSAGE]Value 1FFFFFFFF does not fit in 32 bits!"},
        {"0x10000ddf9", 0, "[ERROR_MESSAGE]Value 0x10000ddf9 does not fit in 32 bits!"},
        {"0x100000004", 0, "[ERROR_MESSAGE]Value 0x100000004 does not fit in 32 bits!"},
        {"FFFFFFFFFFFFFFFF", 0, "[ERROR_MESSAGE]Value FFFFFFFFFFFFFFFF does not fit in 32 bits!"},
        {"FFFFFFFFFFFFFFFFFFFF", 0, "[ERROR_MESSAGE]Wrong hexadecimal input:FFFFFFFFFFFFFFFFFFFF"},
        // NUL bytes inside or after the digits; control bytes are shown escaped.
        {std::string("0x44\0"
                     "00",
                     7),
         0, "[ERROR_MESSAGE]Wrong hexadecimal input:44\\x0000"},
        {std::string("4400\0", 5), 0, "[ERROR_MESSAGE]Wrong hexadecimal input:4400\\x00"},
        {std::string("\0", 1), 0, "[ERROR_MESSAGE]Wrong hexadecimal input:\\x00"},
        {"44\x1b[0m", 0, "[ERROR_MESSAGE]Wrong hexadecimal input:44\\x1b[0m"},
    };
    expectConversions(cases,
                      [&](const std::string& text) { return util.convertHexStringToUlong(text); });
}

TEST(UtilConversions, ParameterReadersNameTheCommand) {
    Util util;
    struct Case {
        Command command;
        std::vector<std::string> params;
        // Which of params is read; the rows use different positions, so a reader that took the
        // first one each time would fail.
        size_t index;
        bool hex;
        uint32_t value;
        const char* error;
    };
    // Only the message about the size gains the command's word in front. A leading zero does not
    // make a decimal parameter octal: "0100" is 100, not 64.
    const Case cases[] = {
        {Command::CRC_CHECK, {"0x4400", "0x600", "0xddf9"}, 2, true, 0xDDF9, ""},
        {Command::CRC_CHECK,
         {"0x4400", "0x600", "0x10000ddf9"},
         2,
         true,
         0,
         "[ERROR_MESSAGE]CRC_CHECK: value 0x10000ddf9 does not fit in 32 bits!"},
        {Command::TX_DATA_BLOCK,
         {"0x4400", "0x100000004", "d.txt"},
         1,
         true,
         0,
         "[ERROR_MESSAGE]TX_DATA_BLOCK: value 0x100000004 does not fit in 32 bits!"},
        {Command::DELAY,
         {"4294967296"},
         0,
         false,
         0,
         "[ERROR_MESSAGE]DELAY: value 4294967296 does not fit in 32 bits!"},
        {Command::DELAY, {"0100"}, 0, false, 100, ""},
        // Malformed and missing parameters keep their own messages.
        {Command::SET_PC, {"44zz"}, 0, true, 0, "[ERROR_MESSAGE]Wrong hexadecimal input:44zz"},
        {Command::SET_PC,
         {std::string("0x44\0"
                      "00",
                      7)},
         0,
         true,
         0,
         "[ERROR_MESSAGE]Wrong hexadecimal input:44\\x0000"},
        {Command::DELAY, {"1s"}, 0, false, 0, "[ERROR_MESSAGE]Wrong decimal parameters : 1s"},
        {Command::SET_PC, {}, 0, true, 0, "[ERROR_MESSAGE]Missing parameter for SET_PC!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(util.commandWord(c.command) + " parameter " + std::to_string(c.index));
        CommandParams command;
        command.command = c.command;
        command.params = c.params;
        uint32_t value = 0;
        EXPECT_EQ(errorOf([&] {
                      // The readers take the whole command and not just the text, since they need
                      // its word for the message and its list to notice a missing parameter.
                      value = c.hex ? util.convertHexParameter(&command, c.index)
                                    : util.convertNumParameter(&command, c.index);
                  }),
                  c.error);
        if (*c.error == '\0') {
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST(UtilConversions, HexadecimalByte) {
    Util util;
    struct Case {
        std::string text;
        uint8_t value;
        const char* error;
    };
    // After the prefix and the line end are taken off, exactly two hexadecimal digits must remain.
    // "A" and "ABC" fail by their length. "G1", "+1" and "a" with a NUL have the right length and
    // fail by their characters, so a sign is not accepted as part of a number.
    const std::vector<Case> cases = {
        {"0xAB", 0xAB, ""},
        {"ab", 0xAB, ""},
        {"0a\r", 0x0A, ""},
        {"A", 0, "[ERROR_MESSAGE]Wrong hexadecimal input to be converted to byte :A"},
        {"ABC", 0, "[ERROR_MESSAGE]Wrong hexadecimal input to be converted to byte :ABC"},
        {"G1", 0, "[ERROR_MESSAGE]Wrong hexadecimal input:G1"},
        {"+1", 0, "[ERROR_MESSAGE]Wrong hexadecimal input:+1"},
        {std::string("a\0", 2), 0, "[ERROR_MESSAGE]Wrong hexadecimal input:a\\x00"},
    };
    expectConversions(cases,
                      [&](const std::string& text) { return util.convertHexStringToByte(text); });
}

TEST(UtilConversions, TextForms) {
    Util util;
    // A byte is written with two digits, whereas the longer form has no padding, so 0 becomes
    // "0x0". Both write lower case.
    EXPECT_EQ(util.convertByteToString(0x0A, true), "0x0a");
    EXPECT_EQ(util.convertByteToString(0xF0, false), "f0");
    EXPECT_EQ(util.convertUlongToString(0x4400, false), "4400");
    EXPECT_EQ(util.convertUlongToString(0, true), "0x0");
    EXPECT_EQ(util.convertUlongToString(0xDEADBEEF, true), "0xdeadbeef");
    // The width is a minimum: "ab" is filled up to four characters and turned to upper case, while
    // "12345" is not cut down to four.
    EXPECT_EQ(util.fillInZero("ab", 4), "00AB");
    EXPECT_EQ(util.fillInZero("12345", 4), "12345");
    EXPECT_EQ(util.fillInZero("", 2), "00");
}

TEST(UtilConversions, UnexecutedLines) {
    Util util;
    EXPECT_TRUE(util.isUnexecutedLine(""));
    EXPECT_TRUE(util.isUnexecutedLine("// comment"));
    EXPECT_TRUE(util.isUnexecutedLine("//"));
    // An indented comment is one too.
    EXPECT_TRUE(util.isUnexecutedLine(" // comment"));
    EXPECT_TRUE(util.isUnexecutedLine("\t  //"));
    // Only an empty line or a comment counts as not executed. A line of spaces does not, although
    // getTokens finds no token in one, so a caller has to expect an empty token list.
    EXPECT_FALSE(util.isUnexecutedLine("   "));
    EXPECT_FALSE(util.isUnexecutedLine("SET_PC 0x4400 // start"));
    EXPECT_FALSE(util.isUnexecutedLine("/"));
}

TEST(UtilConversions, MissingParameterNamesTheCommand) {
    Util util;
    CommandParams command;
    command.command = Command::SET_PC;
    // An index past the end of params is reported with the command's word instead of being read.
    EXPECT_EQ(errorOf([&] { util.retParameter(&command, 0); }),
              "[ERROR_MESSAGE]Missing parameter for SET_PC!");
    command.params = {"0x4400"};
    EXPECT_EQ(util.retParameter(&command, 0), "0x4400");
}

TEST(UtilBlocks, DefaultPasswordIsRebuilt) {
    Util util;
    util.initDefaultPassword(16);
    // The second call has to start the block afresh. Were the bytes added to the first 16, the
    // block would hold 48 and not 32.
    util.initDefaultPassword(32);
    EXPECT_EQ(util.ptrDefaultPass()->startAddress, 0u);
    EXPECT_EQ(util.ptrDefaultPass()->data, std::vector<uint8_t>(32, Util::PASSWORD_FILL_BYTE));
}

TEST(UtilBlocks, JtagLockSignaturePerFamily) {
    Util util;
    ModeParams mode;
    mode.family = Family::Flash;
    // The family picks the address: 0x17FC for Flash, 0xFF80 for Fram and R7xx. The block is kept
    // in util, so a pointer fetched after a later call shows the later address.
    util.initJtagLockSignature(mode);
    EXPECT_EQ(util.retPtrJtagLockSignature()->startAddress, 0x17FCu);
    mode.family = Family::Fram;
    util.initJtagLockSignature(mode);
    // Called twice for the same family so that a signature which grew, 8 bytes and not 4, would
    // show.
    util.initJtagLockSignature(mode);
    EXPECT_EQ(util.retPtrJtagLockSignature()->startAddress, 0xFF80u);
    EXPECT_EQ(util.retPtrJtagLockSignature()->data,
              std::vector<uint8_t>(4, Util::JTAG_LOCK_SIGNATURE_BYTE));
    mode.family = Family::R7xx;
    util.initJtagLockSignature(mode);
    EXPECT_EQ(util.retPtrJtagLockSignature()->startAddress, 0xFF80u);
}

TEST(UtilBlocks, JtagPassword) {
    Util util;
    // The first parameter is the password's length in bytes, and the others are the bytes, one to
    // a parameter, with or without 0x.
    util.setJtagPasswordForFram({"2", "A1", "0xB2"});
    EXPECT_EQ(util.retPtrJtagLockPassword()->startAddress, 0xFF88u);
    EXPECT_EQ(util.retPtrJtagLockPassword()->data, (std::vector<uint8_t>{0xA1, 0xB2}));
    // The password's signature goes into the same block that initJtagLockSignature fills, so
    // whichever of the two runs last decides its content.
    EXPECT_EQ(util.retPtrJtagLockSignature()->data,
              std::vector<uint8_t>(4, Util::JTAG_PASSWORD_SIGNATURE_BYTE));
    // Length 0 with no bytes is accepted and empties the block, so nothing of the password set
    // above remains.
    util.setJtagPasswordForFram({"0"});
    EXPECT_TRUE(util.retPtrJtagLockPassword()->data.empty());

    // The length has to equal the number of bytes that follow: 3 with two bytes is refused.
    EXPECT_EQ(errorOf([&] {
                  util.setJtagPasswordForFram({"3", "A1", "B2"});
              }),
              "[ERROR_MESSAGE]Given JTAG Lock Password Length is not aligned with given password "
              "bytes!");
    EXPECT_EQ(errorOf([&] {
                  util.setJtagPasswordForFram({"10000", "A1"});
              }),
              "[ERROR_MESSAGE]Invalid JTAG Lock Password Length!");
    EXPECT_EQ(errorOf([&] {
                  util.setJtagPasswordForFram({"1", "XY"});
              }),
              "[ERROR_MESSAGE]Wrong hexadecimal input:[**]");  // a password byte is never shown
    EXPECT_EQ(errorOf([&] {
                  util.setJtagPasswordForFram({"2", "A1", "C3A5"});
              }),
              "[ERROR_MESSAGE]Wrong hexadecimal input to be converted to byte :[**]");
}
