// Runs whose word must be trusted: settings and options as users type them, nothing erased
// for an image that cannot be written, wide addresses verified where they are, no secret
// quoted in a message, stable device names.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "e2e/ImageFiles.h"
#include "e2e/ScriptRun.h"

using namespace e2e;

namespace {

std::string bracketed(const SimTarget& sim) { return "[UART,115200," + sim.link() + "]"; }

int countFrames(const SimTarget& sim, const std::string& prefix) {
    int n = 0;
    for (const auto& r : sim.record()) {
        if (r.rfind("frame ", 0) != 0) continue;
        n += r.substr(r.find(' ', 6) + 1).rfind(prefix, 0) == 0;
    }
    return n;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The text of the run's only log file in `dir`.
std::string theLog(const TempDir& dir) {
    const auto logs = dir.list();
    for (const auto& name : logs) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) return dir.read(name);
    }
    ADD_FAILURE() << "no log in " << dir.path();
    return "";
}

}  // namespace

TEST(Settings, StrictTakesTheWordsUsersWrite) {
    enum Reading { On, Off, Refused };
    struct Case {
        const char* value;
        Reading reading;
    };
    const Case cases[] = {
        {"1", On},        {"true", On}, {"YES", On}, {"On", On},              // any letter case
        {"0", Off},       {"false", Off}, {"No", Off}, {"OFF", Off}, {"", Off},
        {"maybe", Refused}, {"2", Refused},  // neither: refused before anything runs
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("TRELVO_STRICT=") + c.value);
        TempDir dir;
        // Two wrong lines: a strict run tells both before it starts, a default one the first.
        const auto run = runTrelvo({dir.write("s.txt", "MASS_ERASE\nFLASH_ALL\n")}, "", 60,
                                   {std::string("TRELVO_STRICT=") + c.value});
        EXPECT_EQ(run.exitStatus, c.reading == Refused ? 2 : 1) << run.output;
        const auto out = toOutput(run);
        if (c.reading == Refused) {
            ASSERT_EQ(out.lines.size(), 1u) << out.text;
            EXPECT_TRUE(contains(out.lines[0], "[ERROR_MESSAGE]TRELVO_STRICT must be "))
                << out.text;
            EXPECT_TRUE(contains(out.lines[0], std::string(": ") + c.value));
        } else {
            EXPECT_EQ(countLine(out,
                                "\tPlease configure the MODE command before starting the other "
                                "commands!"),
                      1)
                << out.text;
            EXPECT_EQ(countLine(out, "\tat line 2: FLASH_ALL"), c.reading == On ? 1 : 0)
                << out.text;
        }
    }
}

TEST(Options, ExitWithAWordOfNoActionIsSaidAndStillCloses) {
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict" : "default");
        TempDir dir;
        SimTarget sim("16");
        const auto run = runIn(dir, {"-n", "Flash", "-i", bracketed(sim), "-z", "[REBOOT]"},
                                {strict ? "TRELVO_STRICT=1" : "TRELVO_STRICT=0"});
        const std::string line =
            "\t[ERROR_MESSAGE]Exit value names no action (SET_PC, SET_PC_32 or RESET): [REBOOT]";
        EXPECT_EQ(countLine(toOutput(run), line), 1) << run.output;
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_TRUE(contains(theLog(dir), line + "\n"));  // written before the log closed
        sim.stop();
        EXPECT_EQ(countFrames(sim, ""), 0);  // nothing was sent
    }
}

TEST(Options, AnImageThatCannotBeWrittenErasesNothing) {
    const Memory image = pattern(0x4400, 0x40, 9);
    std::string badChecksum = makeHex(image);
    badChecksum[badChecksum.find('\n') - 1] ^= 1;  // the first record's last checksum digit
    std::string badByte = makeHex(image);
    badByte[10] = 'G';  // the first data byte of the first record
    struct Case {
        const char* name;
        std::string content;  // empty: the file does not exist
        const char* message;
    };
    const Case cases[] = {
        {"missing.hex", "", "\tFile is not available/accessed by other program..."},
        {"checksum.hex", badChecksum, "\t[ERROR_MESSAGE]Invalid check sum on the hex line!"},
        {"byte.hex", badByte, "\t[ERROR_MESSAGE]Wrong hexadecimal input:2G"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (!c.content.empty()) dir.write(c.name, c.content);
        SimTarget sim("16");
        const auto run =
            runIn(dir, {"-g", "-n", "Flash", "-i", bracketed(sim), "-b", "-w", c.name});
        const auto out = toOutput(run);
        EXPECT_TRUE(contains(out.text, c.message)) << out.text;
        EXPECT_EQ(countLine(out, "MASS_ERASE"), 0) << out.text;
        sim.stop();
        EXPECT_EQ(countFrames(sim, "80 01 00 15"), 0);  // no MASS_ERASE reached the target
        EXPECT_EQ(countFrames(sim, "80 21 00 11"), 1);  // the unlock before it still did
    }
}

TEST(WideAddresses, VerificationOnThe32BitFamilyChecksAnImageAbove16MbWhereItIs) {
    const Memory image = pattern(0x01000000, 0x40, 4);
    struct Case {
        uint32_t loadedAt;  // where the target already holds the image's bytes
        bool verified;
    };
    const Case cases[] = {
        {0x01000000, true},   // at its own address: verified
        {0x00000000, false},  // only at the low 24 bits of it: not the image's memory
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loadedAt);
        TempDir dir;
        dir.write("app.hex", makeHex(image));
        Memory held;
        for (const auto& [address, value] : image) held[address - 0x01000000 + c.loadedAt] = value;
        dir.write("held.hex", makeHex(held));
        SimTarget sim("32", {"--load", dir.file("held.hex")});
        const auto out = toOutput(
            runIn(dir, {"-g", "-n", "R7xx", "-i", bracketed(sim), "-b", "-v", "app.hex"}));
        EXPECT_EQ(countLine(out, "\tVerification memory status is success!"), c.verified ? 1 : 0)
            << out.text;
        EXPECT_EQ(countLine(out, "\t[ERROR_MESSAGE]Verification memory failed!"),
                  c.verified ? 0 : 1)
            << out.text;
        sim.stop();
        // CRC_CHECK_32 with its four address bytes; no 24-bit CRC_CHECK for this entry.
        EXPECT_EQ(countFrames(sim, "80 07 00 26 00 00 00 01"), 1);
        EXPECT_EQ(countFrames(sim, "80 06 00 16"), 0);
    }
}

TEST(Secrets, ARefusedPasswordTokenIsNeverQuoted) {
    struct Case {
        const char* family;
        std::vector<std::string> args;  // "SCRIPT": a script run with LOG; "LINK": the device
        const char* secret;
        const char* message;
    };
    const Case cases[] = {
        {"32",
         {"SCRIPT", "FACTORY_RESET 1 2 3 8BADF0ZZ"},
         "8BADF0ZZ",
         "\t[ERROR_MESSAGE]Wrong hexadecimal input:[**]"},
        {"16",
         {"-n", "Fram", "-i", "LINK", "-l", "-p", "[2,5X,55]"},
         "5X",
         "\t[ERROR_MESSAGE]Wrong hexadecimal input:[**]"},
        {"16",
         {"SCRIPT", "RX_PASSWORD pass.txt"},
         "C3A5",
         "\t[ERROR_MESSAGE]Wrong hexadecimal input to be converted to byte :[**]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secret);
        TempDir dir;
        dir.write("pass.txt", "@ffe0\nFF FF C3A5 FF\nq\n");
        SimTarget sim(c.family);
        RunResult run;
        const std::vector<std::string> events{"TRELVO_EVENTS=" + dir.file("events.jsonl")};
        if (c.args[0] == "SCRIPT") {
            const std::string family = std::string(c.family) == "32" ? "R7xx" : "2xx";
            run =
                runTrelvo({dir.write("s.txt", "LOG\n" + modeLine(sim, family) + c.args[1] + "\n")},
                          "", 120, events);
        } else {
            std::vector<std::string> args = c.args;
            for (auto& a : args) {
                if (a == "LINK") a = bracketed(sim);
            }
            run = runIn(dir, args, events);
        }
        const auto out = toOutput(run);
        EXPECT_EQ(countLine(out, c.message), 1) << out.text;
        EXPECT_FALSE(contains(out.text, c.secret)) << out.text;
        EXPECT_FALSE(contains(theLog(dir), c.secret));
        EXPECT_FALSE(contains(dir.read("events.jsonl"), c.secret));
    }
}

TEST(DeviceNames, AnyNameOfACharacterDeviceServesAndNothingElse) {
    TempDir dir;
    SimTarget sim("16");
    const std::string stable = dir.file("usb-Board_1234-if00");  // as /dev/serial/by-id names it
    ASSERT_EQ(symlink(sim.link().c_str(), stable.c_str()), 0);
    dir.write("plain-file", "not a device");
    struct Case {
        std::string device;
        std::string line;  // expected in the output
    };
    const Case cases[] = {
        {stable, "\tMass Erase is successful!"},
        {dir.file("plain-file"),
         "\t[ERROR_MESSAGE]TRELVO_DEVICE names no character device: " + dir.file("plain-file")},
        {dir.path(), "\t[ERROR_MESSAGE]TRELVO_DEVICE names no character device: " + dir.path()},
        {dir.file("gone"), "\topen: No such file or directory: " + dir.file("gone")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        const auto run =
            runTrelvo({dir.write("s.txt", "LOG\nMODE 2xx UART 115200 /dev/ttyS0\nMASS_ERASE\n")},
                      "", 60, {"TRELVO_DEVICE=" + c.device});
        EXPECT_EQ(countLine(toOutput(run), c.line), 1) << run.output;
    }
    // The log of the good run is named after the name given, not what it links to.
    EXPECT_FALSE(dir.list("s_usb-Board_1234-if00_").empty());
}

TEST(WideAddresses, ThreeAddressBytesRefuseWhatTheyCannotReachOnBothFamilies) {
    struct Case {
        const char* family;
        const char* line;
        const char* message;
        const char* framePrefix;  // of the packet that must not be sent
    };
    const Case cases[] = {
        {"R7xx", "CRC_CHECK 0x01000000 0x200 0x4e2",
         "\t[ERROR_MESSAGE]CRC_CHECK: address 0x1000000 is beyond the 24-bit address range!",
         "80 06 00 16"},
        {"R7xx", "TX_DATA_BLOCK 0x01000000 0x10 t.txt",
         "\t[ERROR_MESSAGE]TX_DATA_BLOCK: address 0x1000000 is beyond the 24-bit address range!",
         "80 06 00 18"},
        {"R7xx", "ERASE_SEGMENT 0x01000000",
         "\t[ERROR_MESSAGE]ERASE_SEGMENT: address 0x1000000 is beyond the 24-bit address range!",
         "80 04 00 12"},
        {"2xx", "CRC_CHECK 0x4400 0x600 0x1111 0x2222",
         "\t[ERROR_MESSAGE]CRC_CHECK takes at most three parameters (address, length, expected "
         "CRC): 4 given!",
         "80 06 00 16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir dir;
        SimTarget sim(std::string(c.family) == "R7xx" ? "32" : "16");
        const auto out = runScript(dir, "s.txt", modeLine(sim, c.family) + c.line + "\n", 1);
        EXPECT_EQ(countLine(out, c.message), 1) << out.text;
        EXPECT_FALSE(dir.exists("t.txt"));
        sim.stop();
        EXPECT_EQ(countFrames(sim, c.framePrefix), 0);
    }
}

TEST(Messages, EveryMessageThatEndsTheRunIsAnErrorLine) {
    struct Case {
        std::vector<std::string> args;  // "LINK": the target's bracketed connection
        const char* message;            // as written, without a prefix of its own
        std::string detail;             // the line after it, also in quiet mode
    };
    const Case cases[] = {
        {{"-q", "-n", "Flash", "-i", "LINK", "-j", "115200"},
         "Wrong parameters for change speed!",
         "-j takes FAST (115200), MEDIUM (57600) or SLOW (9600, also given without a value)."},
        {{"-q", "-n", "Flash", "-i", "LINK", "-z", "RESET"},
         "Wrong brackets for union of parameters!",
         "-z takes [SET_PC,ADDR], [SET_PC_32,ADDR] or [RESET], or no value to close the "
         "connection only."},
        {{"-q", "-n", "Flash", "-i", "LINK", "-b", "nosuch.txt"},
         "File is not available/accessed by other program...",
         "Cannot read {dir}/nosuch.txt: No such file or directory"},
    };
    for (const Case& c : cases) {
        for (bool strict : {false, true}) {
            SCOPED_TRACE(std::string(c.message) + (strict ? " strict" : ""));
            TempDir dir;
            SimTarget sim("16");
            std::vector<std::string> args = c.args;
            for (auto& a : args) {
                if (a == "LINK") a = bracketed(sim);
            }
            const auto run = runIn(dir, args,
                                    {strict ? "TRELVO_STRICT=1" : "TRELVO_STRICT=0",
                                     "TRELVO_COLOR=always"});
            // Red and shown in quiet mode, with its text as it is, and so is the line after it.
            std::string detail = c.detail;
            const size_t folder = detail.find("{dir}");
            if (folder != std::string::npos) detail.replace(folder, 5, dir.path());
            EXPECT_TRUE(contains(run.output, std::string("\x1b[0;31m\t") + c.message + "\n"))
                << run.output;
            EXPECT_TRUE(contains(run.output, "\x1b[0;31m\t" + detail + "\n")) << run.output;
            EXPECT_EQ(run.exitStatus, 1);
        }
    }
}
