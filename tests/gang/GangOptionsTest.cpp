#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "GangOptions.h"

namespace {

using Args = std::vector<std::string>;

TEST(GangOptions, AcceptedCommandLines) {
    struct Case {
        Args args;
        unsigned jobs;  // 0: all at once
        std::string script;
        Args devices;
        std::string events = "";  // --events, "" for none
    };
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
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const GangOptions o = GangOptions::parse(c.args);
        EXPECT_FALSE(o.help);
        EXPECT_EQ(o.jobs, c.jobs);
        EXPECT_EQ(o.script, c.script);
        EXPECT_EQ(o.devices, c.devices);
        EXPECT_EQ(o.events, c.events);
    }
}

TEST(GangOptions, HelpNeedsNothingElse) {
    for (const Args& args :
         {Args{"--help"}, Args{"flash.hex", "-h"}, Args{"--jobs", "2", "--help", "--bad"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_TRUE(GangOptions::parse(args).help);
    }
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
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("[ERROR_MESSAGE]", 0), 0u) << e.what();
        }
    }
}

}  // namespace
