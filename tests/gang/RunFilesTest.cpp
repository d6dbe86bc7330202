/*
 * Checks how RunFiles builds output file names from a script path, a device path and a start time.
 * The fixture switches the process to UTC before each test and puts the old zone back afterwards,
 * so the tests can compare fixed timestamps with fixed text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "RunFiles.h"

namespace {

// Names are made from local time; pin the zone so the expected texts hold anywhere.
class RunFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* zone = std::getenv("TZ");
        // An unset TZ and an empty one are different settings, so the flag is kept beside the
        // text.
        hadZone = zone != nullptr;
        // The text is copied because the setenv below may invalidate the pointer from getenv.
        if (hadZone) oldZone = zone;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (hadZone) setenv("TZ", oldZone.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    static constexpr std::time_t MARCH_7_2024_090503 = 1709802303;  // 2024-03-07 09:05:03 UTC

private:
    bool hadZone = false;
    std::string oldZone;
};

TEST_F(RunFilesTest, OutputIsNamedFromScriptDeviceAndStart) {
    struct Case {
        std::string script, device;
        std::string out;  // for MARCH_7_2024_090503
    };
    // The output stays in the script's folder, and of the device path just the last component is
    // used.
    const Case cases[] = {
        {"/home/u/flash.txt", "/dev/ttyUSB3", "/home/u/flash_ttyUSB3_2024Mar07_090503.out"},
        {"flash.txt", "ttyS0", "flash_ttyS0_2024Mar07_090503.out"},
        {"/x/FLASH.TXT", "/dev/ttyUSB0",
         "/x/FLASH.TXT_ttyUSB0_2024Mar07_090503.out"},  // only ".txt" goes
        {"/a.txt/b.txt", "/dev/serial/by-id/usb-1",
         "/a/b_usb-1_2024Mar07_090503.out"},  // every ".txt" goes
        {"/x/ftxt", "/dev/ttyA", "/x/ftxt_ttyA_2024Mar07_090503.out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script + " " + c.device);
        EXPECT_EQ(RunFiles::outPath(c.script, c.device, MARCH_7_2024_090503), c.out);
    }
}

TEST_F(RunFilesTest, StampHasTwoDigitFieldsAndEnglishMonths) {
    EXPECT_EQ(RunFiles::stamp(0), "1970Jan01_000000");
    EXPECT_EQ(RunFiles::stamp(1735689599), "2024Dec31_235959");
    // 1717200000 is midnight on 1 June 2024; 13 hours and 62 seconds later it is 13:01:02.
    EXPECT_EQ(RunFiles::stamp(1717200000 + 3600 * 13 + 62), "2024Jun01_130102");
}

TEST_F(RunFilesTest, DeviceNameIsTheLastComponent) {
    EXPECT_EQ(RunFiles::deviceName("/dev/ttyUSB3"), "ttyUSB3");
    EXPECT_EQ(RunFiles::deviceName("ttyUSB3"), "ttyUSB3");
    EXPECT_EQ(RunFiles::deviceName("/dev/"), "");
}

}  // namespace
