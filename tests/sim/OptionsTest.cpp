/*
 * Checks how Options::parse turns an argument list into settings, and the exact text of the
 * sim::UsageError it throws when the list cannot be accepted. Arguments are given without a
 * program name, so the first element is already an option. The FaultRule tests take the WHEN:WHAT
 * text of --fault by itself, since that parser is also callable directly and reports errors with a
 * different exception type. The larger tests are tables: a new option or fault usually needs a row
 * for the accepted form and one for each way of refusing it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Options.h"

namespace {

using sim::Options;
using Args = std::vector<std::string>;

// The family picks the default password length: 32 bytes for 16, 256 bytes for 32, both filled
// with 0xFF. The two calls also differ in spelling ("--link PATH" against "--link=PATH") and in
// order, and neither may matter.
TEST(Options, Defaults) {
    const Options o16 = Options::parse({"--family", "16", "--link", "/dev/ttySIM0"});
    EXPECT_EQ(o16.family, sim::Family::Bits16);
    EXPECT_EQ(o16.link, "/dev/ttySIM0");
    EXPECT_EQ(o16.memory, sim::MemoryKind::Flash);
    // An absent rate converts to false. An explicit 0 cannot be mistaken for it, because the
    // parser refuses "--rate 0".
    EXPECT_FALSE(o16.rate);
    EXPECT_EQ(o16.password, sim::Bytes(32, 0xFF));
    EXPECT_FALSE(o16.lineTiming);
    EXPECT_TRUE(o16.faults.empty());

    const Options o32 = Options::parse({"--link=/dev/ttySIM0", "--family=32"});
    EXPECT_EQ(o32.family, sim::Family::Bits32);
    EXPECT_EQ(o32.password, sim::Bytes(256, 0xFF));
    // The last of the four words is looked at, so a default that filled just the first ones would
    // be noticed.
    EXPECT_EQ(o32.factoryWords[3], 0xFFFFFFFFu);
}

TEST(Options, EveryOption) {
    // Both spellings are mixed here. --line-timing and --parity take no value, so the argument
    // after each must be read as the next option, not swallowed. --fault may be repeated, and its
    // rules are kept in the order given.
    const Options o = Options::parse({"--family",
                                      "32",
                                      "--link",
                                      "/dev/ttySIM1",
                                      "--memory",
                                      "fram",
                                      "--rate",
                                      "115200",
                                      "--password",
                                      "0102aaBB",
                                      "--factory-words",
                                      "1,0x2,a,FFFFFFFF",
                                      "--record",
                                      "r.txt",
                                      "--stamps",
                                      "t.txt",
                                      "--load",
                                      "in.hex",
                                      "--save=out.hex",
                                      "--line-timing",
                                      "--parity",
                                      "--fault",
                                      "frame=2:noack",
                                      "--fault",
                                      "cmd=0x18#3:delay=1500"});
    EXPECT_EQ(o.memory, sim::MemoryKind::Fram);
    EXPECT_EQ(o.rate, 115200u);
    // Hex digits are taken in pairs and in either case: "0102aaBB" gives 01 02 AA BB.
    EXPECT_EQ(o.password, (sim::Bytes{0x01, 0x02, 0xAA, 0xBB}));
    // The words are hexadecimal with or without 0x, so "a" is 10 and "0x2" is 2.
    EXPECT_EQ(o.factoryWords, (std::array<uint32_t, 4>{1, 2, 0xA, 0xFFFFFFFF}));
    EXPECT_EQ(o.record, "r.txt");
    EXPECT_EQ(o.stamps, "t.txt");
    EXPECT_EQ(o.load, "in.hex");
    EXPECT_EQ(o.save, "out.hex");
    EXPECT_TRUE(o.lineTiming);
    EXPECT_TRUE(o.parity);
    // Must be an ASSERT: the lines below index the second rule. Its text "cmd=0x18#3:delay=1500"
    // splits into command 0x18, third occurrence and value 1500.
    ASSERT_EQ(o.faults.size(), 2u);
    EXPECT_EQ(o.faults[1].command, 0x18);
    EXPECT_EQ(o.faults[1].occurrence, 3u);
    EXPECT_EQ(o.faults[1].value, 1500u);
}

// A socket path alone satisfies the need for a connection. The link then stays empty, while the
// password default still follows the family.
TEST(Options, UsbInsteadOfTheTerminal) {
    const Options o =
        Options::parse({"--family", "16", "--usb", "/tmp/t.sock", "--fault", "cmd=0x15:drop"});
    EXPECT_EQ(o.usb, "/tmp/t.sock");
    EXPECT_EQ(o.link, "");
    EXPECT_EQ(o.password, sim::Bytes(32, 0xFF));
    EXPECT_EQ(o.faults.size(), 1u);
    EXPECT_FALSE(o.usbUnpadded);  // padded, as a device sends its reports
    EXPECT_TRUE(Options::parse({"--family", "16", "--usb", "s", "--usb-unpadded"}).usbUnpadded);
}

// The given length replaces the family's default of 32, but the fill byte stays 0xFF.
TEST(Options, PasswordLength) {
    EXPECT_EQ(Options::parse({"--family", "16", "--link", "x", "--password-len", "16"}).password,
              sim::Bytes(16, 0xFF));
}

// Parsing ends at --help: neither the unknown option behind it nor the missing --family and link
// may raise an error.
TEST(Options, HelpStopsParsing) {
    EXPECT_TRUE(Options::parse({"--help", "--bogus"}).help);
    EXPECT_NE(Options::helpText().find("--fault WHEN:WHAT"), std::string::npos);
    EXPECT_NE(Options::helpText().find("--usb SOCKET"), std::string::npos);
    EXPECT_NE(Options::helpText().find(
                  "LD_PRELOAD=build/libtrelvo-hidsim.so TRELVO_HIDSIM_SOCKET=SOCKET"),
              std::string::npos);
}

// Each row breaks one rule and is otherwise acceptable, so the expected message does not depend on
// which check runs first. Keep that when adding rows. The upper limit of --password-len depends on
// the family: 259 for 16 and 260 for 32, which is why 261 is tried with the latter.
TEST(Options, RefusesBadCommandLines) {
    struct BadCase {
        Args args;
        // The whole text of the exception, also used as the label of the row in failure output.
        const char* message;
    } cases[] = {
        {{"--link", "x"}, "--family 16|32 is required"},
        {{"--family", "16"}, "--link PATH or --usb SOCKET is required"},
        {{"--family", "16", "--link", "x", "--usb", "s"}, "--link and --usb exclude each other"},
        {{"--family", "32", "--usb", "s"},
         "--usb needs --family 16: the 32-bit family has no USB loader"},
        {{"--family", "16", "--usb", "s", "--rate", "9600"},
         "--rate, --line-timing and --parity need --link: a USB link has no line"},
        {{"--family", "16", "--usb", "s", "--line-timing"},
         "--rate, --line-timing and --parity need --link: a USB link has no line"},
        {{"--family", "16", "--usb", "s", "--stamps", "t"}, "--stamps needs --link"},
        {{"--family", "16", "--usb="}, "--usb needs a socket path"},
        {{"--family", "8", "--link", "x"}, "--family must be 16 or 32, not '8'"},
        {{"--family", "16", "--link", "x", "--memory", "eeprom"},
         "--memory must be flash or fram, not 'eeprom'"},
        {{"--family", "16", "--link", "x", "--rate", "fast"},
         "--rate: 'fast' is not a valid number"},
        {{"--family", "16", "--link", "x", "--rate", "0"}, "--rate must be above 0"},
        {{"--family", "16", "--link", "x", "--rate", "99999999"},
         "--rate: '99999999' is out of range"},
        {{"--family", "16", "--link", "x", "--password", "123"},
         "--password: expected an even number of hex digits, e.g. 0102AABB"},
        {{"--family", "16", "--link", "x", "--password", "zz"},
         "--password: 'zz' is not a valid number"},
        {{"--family", "16", "--link", "x", "--password", "01", "--password-len", "4"},
         "--password and --password-len exclude each other"},
        {{"--family", "16", "--link", "x", "--password-len", "0"},
         "--password-len must be 1 to 259"},
        {{"--family", "32", "--link", "x", "--password-len", "261"},
         "--password-len must be 1 to 260"},
        {{"--family", "16", "--link", "x", "--factory-words", "1,2,3"},
         "--factory-words needs four hex words separated by commas"},
        {{"--family", "16", "--link", "x", "--fault", "frame=0:noack"},
         "--fault 'frame=0:noack': frames are counted from 1"},
        {{"--family", "16", "--link", "x", "--fault", "noack"},
         "--fault 'noack': expected WHEN:WHAT"},
        {{"--family", "16", "--link"}, "--link needs a value"},
        {{"--family", "16", "--link", "x", "--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--family", "16", "--link", "x", "extra"}, "unexpected argument 'extra'"},
        {{"--family", "16", "--link", "x", "--parity=yes"}, "--parity takes no value"},
        {{"--family", "16", "--link", "x", "--usb-unpadded"}, "--usb-unpadded needs --usb"},
        {{"--family", "16", "--usb", "s", "--usb-unpadded=1"}, "--usb-unpadded takes no value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            Options::parse(c.args);
            // Reached when parse() returned normally. The failure is recorded without leaving the
            // loop, so the remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const sim::UsageError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// Fields that a rule does not use must be 0: a frame rule has no command or occurrence, and a
// command rule has no frame. Occurrence 0 means that no "#n" was given; it is unambiguous because
// "#0" is refused.
TEST(FaultRule, Parses) {
    using Action = sim::FaultRule::Action;
    using Trigger = sim::FaultRule::Trigger;
    // Number bases differ by field. Commands are hexadecimal even without a prefix, so "cmd=19" is
    // 0x19 and not 19, whereas the values of delay and stall are decimal.
    struct RuleCase {
        const char* text;
        Trigger trigger;
        uint32_t frame;
        uint8_t command;
        uint32_t occurrence;
        Action action;
        uint32_t value;
    } cases[] = {
        {"frame=1:noack", Trigger::Frame, 1, 0, 0, Action::NoAck, 0},
        {"frame=12:ack=0x52", Trigger::Frame, 12, 0, 0, Action::Ack, 0x52},
        {"cmd=0x15:status=0x04", Trigger::Command, 0, 0x15, 0, Action::Status, 0x04},
        {"cmd=0x18#2:drop", Trigger::Command, 0, 0x18, 2, Action::Drop, 0},
        {"cmd=19:badcrc", Trigger::Command, 0, 0x19, 0, Action::BadCrc, 0},  // hex without 0x
        {"frame=3:delay=1500", Trigger::Frame, 3, 0, 0, Action::Delay, 1500},
        {"cmd=0x18#1:stall=2500", Trigger::Command, 0, 0x18, 1, Action::Stall, 2500},
        {"frame=3:garbage", Trigger::Frame, 3, 0, 0, Action::Garbage, 0},
        {"frame=3:short", Trigger::Frame, 3, 0, 0, Action::Short, 0},
        {"frame=3:longlen", Trigger::Frame, 3, 0, 0, Action::LongLen, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const sim::FaultRule rule = sim::FaultRule::parse(c.text);
        EXPECT_EQ(rule.trigger, c.trigger);
        EXPECT_EQ(rule.frame, c.frame);
        EXPECT_EQ(rule.command, c.command);
        EXPECT_EQ(rule.occurrence, c.occurrence);
        EXPECT_EQ(rule.action, c.action);
        EXPECT_EQ(rule.value, c.value);
    }
}

// The rows cover each part of a rule: bad or empty numbers, values too big for a byte (0x100,
// 0x1FF), occurrence 0, unknown words, a value that is missing or not wanted, hexadecimal where
// delay takes decimal, and a stall that is too long.
TEST(FaultRule, RefusesBadRules) {
    const char* const bad[] = {
        "frame=x:noack",     "cmd=0x100:noack",       "cmd=0x15#0:noack", "cmd=0x15#:noack",
        "when=1:noack",      "frame=1:explode",       "frame=1:ack",      "frame=1:drop=3",
        "frame=1:ack=0x1FF", "frame=1:delay=0x10",    "frame=1:",         "cmd=:noack",
        "frame=1:stall",     "frame=1:stall=9999999",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        // The rule parser throws std::invalid_argument, while the same mistake on the command line
        // surfaces as a UsageError whose message starts with --fault and the quoted rule.
        EXPECT_THROW(sim::FaultRule::parse(text), std::invalid_argument);
    }
}

}  // namespace
