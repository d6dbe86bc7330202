#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "GangOptions.h"
#include "GangScratch.h"

namespace {

using Args = std::vector<std::string>;

TEST(GangOptions, AcceptedCommandLines) {
    struct Case {
        Args args;
        unsigned jobs;  // 0: all at once
        std::string script;
        Args devices;
        // The default lets a row without --events stop after its devices.
        std::string events = "";  // --events, "" for none
    };
    // The first plain argument is the script and the rest are devices, kept in order, wherever the
    // options stand. Counts are decimal with leading zeros allowed, so 007 gives 7, and an
    // oversized one is lowered to 1000000 instead of being refused. The script's ending is matched
    // in either case, so f.TXT passes.
    const Case cases[] = {
        {{"flash.txt", "/dev/ttyUSB0"}, 0, "flash.txt", {"/dev/ttyUSB0"}},
        {{"--jobs", "2", "f.TXT", "/dev/a", "/dev/b", "/dev/c"},
         2,
         "f.TXT",
         {"/dev/a", "/dev/b", "/dev/c"}},
        {{"f.txt", "/dev/a", "--jobs=3", "/dev/b"},
         3,
         "f.txt",
         {"/dev/a", "/dev/b"}},                                          // options anywhere
        {{"-j", "007", "sub/ftxt", "ttyS0"}, 7, "sub/ftxt", {"ttyS0"}},  // txt without a dot
        {{"--jobs", "99999999999", "f.txt", "/dev/a"},
         1000000,
         "f.txt",
         {"/dev/a"}},  // more than any gang
        {{"--", "f.txt", "/dev/a"}, 0, "f.txt", {"/dev/a"}},
        {{"--events", "g.jsonl", "f.txt", "/dev/a"}, 0, "f.txt", {"/dev/a"}, "g.jsonl"},
        {{"f.txt", "--events=/tmp/x y", "/dev/a"}, 0, "f.txt", {"/dev/a"}, "/tmp/x y"},
        {{"f.txt", "/dev/serial/by-id/usb-FT232R-if00"},
         0,
         "f.txt",
         {"/dev/serial/by-id/usb-FT232R-if00"}},
    };
    for (const auto& c : cases) {
        // All rows share the expectation lines below, so a failure needs the row's arguments to
        // show which one broke.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const GangOptions o = GangOptions::parse(c.args);
        EXPECT_FALSE(o.help);
        EXPECT_EQ(o.jobs, c.jobs);
        EXPECT_EQ(o.script, c.script);
        EXPECT_EQ(o.devices, c.devices);
        EXPECT_EQ(o.events, c.events);
    }
}

// Help waives the other checks: a script with the wrong ending, a missing script and an unknown
// option behind it are all let through. The unknown option stands only after the flag here, so
// these rows do not settle what one before it does.
TEST(GangOptions, HelpNeedsNothingElse) {
    for (const Args& args :
         {Args{"--help"}, Args{"flash.hex", "-h"}, Args{"--jobs", "2", "--help", "--bad"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_TRUE(GangOptions::parse(args).help);
    }
    // The same checks are waived for --version, and help stays false so a caller can tell the two
    // requests apart.
    for (const Args& args : {Args{"--version"}, Args{"flash.hex", "--version", "--bad"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const GangOptions o = GangOptions::parse(args);
        EXPECT_TRUE(o.version);
        EXPECT_FALSE(o.help);
    }
}

TEST(GangOptions, BadUsageIsRefusedWithAMessage) {
    struct Case {
        Args args;
        std::string message;  // part of the text
    };
    // Some rows also fix the order of the checks: with neither script nor device, the script is
    // the one reported. A trailing --jobs has no value at all and gets its own text, while --jobs=
    // has an empty value, quoted as ''. For --events both cases read the same. Devices clash on
    // the last part of their path, so /dev/ttyUSB0 and /dev/serial/ttyUSB0 cannot go together
    // although the paths differ.
    const Case cases[] = {
        {{}, "No script given"},
        {{"--jobs", "2"}, "No script given"},
        {{"flash.txt"}, "No device given"},
        {{"flash.hex", "/dev/a"}, "does not end in txt"},
        {{"txt", "/dev/a"}, "does not end in txt"},  // three letters are not a name ending in txt
        {{"--jobs", "0", "f.txt", "/dev/a"}, "--jobs needs a whole number of at least 1, not '0'"},
        {{"--jobs", "000", "f.txt", "/dev/a"}, "not '000'"},
        {{"--jobs", "two", "f.txt", "/dev/a"}, "not 'two'"},
        {{"--jobs", "-1", "f.txt", "/dev/a"}, "not '-1'"},
        {{"--jobs", "2x", "f.txt", "/dev/a"}, "not '2x'"},
        {{"--jobs=", "f.txt", "/dev/a"}, "not ''"},
        {{"f.txt", "/dev/a", "--jobs"}, "--jobs needs a number"},
        {{"--verbose", "f.txt", "/dev/a"}, "Unknown option '--verbose'"},
        {{"f.txt", "/dev/a", "--events"}, "--events needs a file name"},
        {{"--events=", "f.txt", "/dev/a"}, "--events needs a file name"},
        {{"--events", "", "f.txt", "/dev/a"}, "--events needs a file name"},
        {{"f.txt", "/dev/"}, "The device '/dev/' has no file name"},
        {{"f.txt", "/dev/ttyUSB0", "/dev/serial/ttyUSB0"}, "share the name ttyUSB0"},
        {{"f.txt", "/dev/a", "/dev/a"}, "share the name a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        try {
            GangOptions::parse(c.args);
            // Reached only when parse returned normally. The failure is recorded without leaving
            // the loop, so later rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            // Searching backwards from position 0 can match only at the very start, which makes
            // this a prefix test.
            EXPECT_EQ(std::string(e.what()).rfind("[ERROR_MESSAGE]", 0), 0u) << e.what();
        }
    }
}

TEST(GangOptions, OneDeviceUnderTwoNamesIsRefused) {
    GangScratch dir;
    const std::string toNull = dir.file("by-id-a"), alsoNull = dir.file("by-path-b"),
                      toZero = dir.file("by-id-c"), notYet = dir.file("slot-d");
    ASSERT_EQ(symlink("/dev/null", toNull.c_str()), 0);
    ASSERT_EQ(symlink(toNull.c_str(), alsoNull.c_str()), 0);  // a link to the link
    ASSERT_EQ(symlink("/dev/zero", toZero.c_str()), 0);
    struct Case {
        Args devices;
        std::string refusal;  // "" when accepted
    };
    const Case cases[] = {
        {{"/dev/null", toNull}, "Devices '/dev/null' and '" + toNull + "' are the same device"},
        {{toZero, toNull, alsoNull},
         "Devices '" + toNull + "' and '" + alsoNull + "' are the same device"},
        {{toNull, toZero, "/dev/ttyNONE", notYet}, ""},  // a slot's device may come later
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.devices));
        Args args{"f.txt"};
        args.insert(args.end(), c.devices.begin(), c.devices.end());
        try {
            EXPECT_EQ(GangOptions::parse(args).devices, c.devices);
            EXPECT_EQ(c.refusal, "") << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "[ERROR_MESSAGE]" + c.refusal);
        }
    }
}

TEST(GangOptions, StationOptions) {
    struct Case {
        Args args;
        // Empty means --serial was not given, which must stay distinct from a first number of 0,
        // as in the third row.
        std::optional<std::uint64_t> serial;  // --serial
        std::uint32_t serialAt;
        std::string format;  // the layout's name
        std::string store;   // "" for the default
        std::string journal;
        bool loop;
    };
    // Addresses may be hexadecimal or decimal: 0x1800 and 6144 are the same place. The fourth row
    // sits on the upper limits: 18446744073709551615 is the largest 64-bit value and fills all 20
    // digits of ascii:20, and 0XFFFFFFFF is the largest 32-bit address.
    const Case cases[] = {
        {{"f.txt", "/dev/a"}, std::nullopt, 0, "le32", "", "", false},
        {{"--serial", "1000", "--serial-at", "0x1800", "f.txt", "/dev/a"},
         1000,
         0x1800,
         "le32",
         "",
         "",
         false},
        {{"--serial=0", "--serial-at=6144", "--serial-format", "bcd:3", "f.txt", "/dev/a"},
         0,
         6144,
         "bcd:3",
         "",
         "",
         false},
        {{"--serial", "18446744073709551615", "--serial-at", "0XFFFFFFFF", "--serial-format",
          "ascii:20", "--serial-store", "/st/n.serial", "f.txt", "/dev/a"},
         18446744073709551615ull,
         0xFFFFFFFF,
         "ascii:20",
         "/st/n.serial",
         "",
         false},
        {{"--loop", "--journal", "/st/j.jsonl", "f.txt", "/dev/a", "/dev/b"},
         std::nullopt,
         0,
         "le32",
         "",
         "/st/j.jsonl",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const GangOptions o = GangOptions::parse(c.args);
        EXPECT_EQ(o.serial, c.serial);
        EXPECT_EQ(o.serialAt, c.serialAt);
        EXPECT_EQ(o.serialFormat.name(), c.format);
        EXPECT_EQ(o.serialStore, c.store);
        EXPECT_EQ(o.journal, c.journal);
        EXPECT_EQ(o.loop, c.loop);
        EXPECT_FALSE(o.list);
    }
    // A lone --list is complete: neither script nor device is asked for.
    const GangOptions list = GangOptions::parse({"--list"});
    EXPECT_TRUE(list.list);
    EXPECT_TRUE(list.script.empty());
}

TEST(GangOptions, BadStationOptionsAreRefused) {
    struct Case {
        Args args;
        std::string message;  // the whole text
    };
    // An option takes the next string as its value whatever it looks like, so in the row with
    // --serial before f.txt the script name is reported as a bad number. Values one past the limit
    // are refused, not lowered as for --jobs: 18446744073709551616 is 2^64, and 0x100000000 and
    // 4294967296 are both 2^32. The serial must also fit its format: le16 ends at 65535, so 65536
    // fails.
    const Case cases[] = {
        {{"--serial", "1", "f.txt", "/dev/a"}, "--serial needs --serial-at ADDR"},
        {{"--serial-at", "0x1800", "f.txt", "/dev/a"},
         "--serial-at, --serial-format and --serial-store need --serial FIRST"},
        {{"--serial-store", "s", "f.txt", "/dev/a"},
         "--serial-at, --serial-format and --serial-store need --serial FIRST"},
        {{"--serial", "-1", "--serial-at", "0", "f.txt", "/dev/a"},
         "--serial needs a whole number, not '-1'"},
        {{"--serial", "18446744073709551616", "--serial-at", "0", "f.txt", "/dev/a"},
         "--serial needs a whole number, not '18446744073709551616'"},
        {{"--serial", "0x10", "--serial-at", "0", "f.txt", "/dev/a"},
         "--serial needs a whole number, not '0x10'"},
        {{"--serial", "f.txt", "/dev/a"}, "--serial needs a whole number, not 'f.txt'"},
        {{"f.txt", "/dev/a", "--serial"}, "--serial needs a number"},
        {{"--serial", "1", "--serial-at", "0x", "f.txt", "/dev/a"},
         "--serial-at needs an address such as 0x1800, not '0x'"},
        {{"--serial", "1", "--serial-at", "0x100000000", "f.txt", "/dev/a"},
         "--serial-at needs an address such as 0x1800, not '0x100000000'"},
        {{"--serial", "1", "--serial-at", "4294967296", "f.txt", "/dev/a"},
         "--serial-at needs an address such as 0x1800, not '4294967296'"},
        {{"--serial", "1", "--serial-at", "18g", "f.txt", "/dev/a"},
         "--serial-at needs an address such as 0x1800, not '18g'"},
        {{"--serial", "65536", "--serial-at", "0", "--serial-format", "le16", "f.txt", "/dev/a"},
         "The serial number 65536 does not fit the format le16 (at most 65535)"},
        {{"--serial", "1", "--serial-at", "0", "--serial-format", "le8", "f.txt", "/dev/a"},
         "--serial-format needs le32, be32, le16, be16, ascii:N (1 to 20 digits) or bcd:N (1 to 10 "
         "bytes), not 'le8'"},
        {{"--journal", "", "f.txt", "/dev/a"}, "--journal needs a file name"},
        {{"--journal=", "f.txt", "/dev/a"}, "--journal needs a file name"},
        {{"--list", "f.txt", "/dev/a"}, "--list takes nothing else"},
        {{"--list", "--loop"}, "--list takes nothing else"},
        {{"--serial-format", "be16", "--list"}, "--list takes nothing else"},
        {{"--loop", "f.txt"}, "No device given"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        try {
            GangOptions::parse(c.args);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // Compares the complete text, so any rewording in the parser has to be repeated in the
            // table.
            EXPECT_EQ(std::string(e.what()), "[ERROR_MESSAGE]" + c.message);
        }
    }
}

}  // namespace

namespace {

TEST(GangOptions, LedgerOptions) {
    const std::string url = "postgresql://station@db/line";
    const GangOptions given = GangOptions::parse(
        {"--ledger", url, "--station", "east", "--serial", "7", "--serial-at", "0x1800",
         "--serial-range", "board", "--ledger-wait", "2.5", "--ledger-lease=9", "f.txt", "/dev/a"},
        "host=elsewhere");
    EXPECT_EQ(given.ledger, url) << "the option before the variable";
    EXPECT_EQ(given.station, "east");
    EXPECT_EQ(given.serialRange, "board");
    EXPECT_EQ(given.ledgerWaitSeconds, 2.5);
    EXPECT_EQ(given.leaseSeconds, 9);
    const GangOptions fromVariable = GangOptions::parse({"f.txt", "/dev/a"}, url);
    EXPECT_EQ(fromVariable.ledger, url);
    EXPECT_EQ(fromVariable.ledgerWaitSeconds, 30);
    EXPECT_EQ(fromVariable.leaseSeconds, 60);
    const GangOptions status = GangOptions::parse({"--ledger-status"}, url);
    EXPECT_TRUE(status.ledgerStatus);
    EXPECT_EQ(status.ledger, url);
    EXPECT_FALSE(GangOptions::parse({"--list"}, url).ledgerStatus) << "--list ignores the variable";
}

TEST(GangOptions, BadLedgerOptionsAreRefused) {
    struct Case {
        Args args;
        std::string variable;  // TRELVO_LEDGER
        std::string message;   // the whole text
    };
    const Case cases[] = {
        {{"--ledger-status"}, "", "--ledger-status needs --ledger URL"},
        {{"--ledger", "x", "--ledger-status", "f.txt"}, "", "--ledger-status takes only --ledger"},
        {{"--ledger-status", "--station", "a"}, "x", "--ledger-status takes only --ledger"},
        {{"--ledger", "", "f.txt", "/dev/a"}, "", "--ledger needs a connection string or URI"},
        {{"--ledger-wait", "5", "f.txt", "/dev/a"}, "", "--ledger-wait and --ledger-lease need --ledger URL"},
        {{"--serial-range", "r", "--serial", "1", "--serial-at", "0", "f.txt", "/dev/a"}, "",
         "--serial-range needs --ledger URL and --serial FIRST"},
        {{"--serial-range", "r", "f.txt", "/dev/a"}, "x",
         "--serial-range needs --ledger URL and --serial FIRST"},
        {{"--serial", "1", "--serial-at", "0", "--serial-store", "s", "f.txt", "/dev/a"}, "x",
         "--serial-store and --ledger both keep serial numbers; give one"},
        {{"--ledger", "x", "--ledger-wait", "-1", "f.txt", "/dev/a"}, "",
         "--ledger-wait needs seconds, at least 0, not '-1'"},
        {{"--ledger", "x", "--ledger-lease", "0.5", "f.txt", "/dev/a"}, "",
         "--ledger-lease needs seconds, at least 1, not '0.5'"},
        {{"--ledger", "x", "--ledger-wait", "1e3", "f.txt", "/dev/a"}, "",
         "--ledger-wait needs seconds, at least 0, not '1e3'"},
        {{"--list", "--station", "a"}, "", "--list takes nothing else"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        try {
            GangOptions::parse(c.args, c.variable);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "[ERROR_MESSAGE]" + c.message);
        }
    }
}

}  // namespace
