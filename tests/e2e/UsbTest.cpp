// The real binary over USB: trelvo with the hidapi stand-in preloaded, trelvo-sim's USB front end
// behind it. MODE 2xx USB names no serial device.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "e2e/ImageFiles.h"
#include "e2e/ScriptRun.h"

using namespace e2e;

namespace {

const char* const MODE_USB = "MODE 2xx USB\n";
const char* const NUMBER = R"([0-9.e+-]+)";

// Runs `body` as a script with the environment given (the stand-in's, usually).
// `status` is the exit status the run must end with: 1 after an error line.
ScriptOutput runUsbScript(const TempDir& dir, const std::string& body,
                          const std::vector<std::string>& env, int status = 0) {
    const auto run = runTrelvo({dir.write("usb.txt", body)}, "", 180, env);
    EXPECT_EQ(run.exitStatus, status);
    return toOutput(run);
}

// Reports the simulator received whose bytes begin with `prefix` (after "frame 0 ").
int countReports(const SimTarget& sim, const std::string& prefix) {
    int n = 0;
    for (const auto& r : sim.record()) n += r.rfind("frame 0 " + prefix, 0) == 0;
    return n;
}

bool matches(const ScriptOutput& out, const std::string& pattern) {
    const std::regex re(pattern);
    return std::any_of(out.lines.begin(), out.lines.end(),
                       [&](const std::string& l) { return std::regex_match(l, re); });
}

Memory slice(const Memory& memory, uint32_t from, uint32_t length) {
    return Memory(memory.lower_bound(from), memory.lower_bound(from + length));
}

// Memory without its erased bytes: the simulator saves only what is not erased.
Memory withoutErased(Memory memory) {
    for (auto it = memory.begin(); it != memory.end();)
        it = it->second == 0xFF ? memory.erase(it) : std::next(it);
    return memory;
}

}  // namespace

TEST(Usb, SinglePacketCommands) {
    SimTarget sim("16", {}, SimLink::Usb);
    TempDir dir;
    struct Case {
        const char* line;
        const char* message;  // the line after the command; "" when nothing is printed
        const char* report;   // what went out
    } cases[] = {
        {"RX_PASSWORD", "\tBSL Password is correct!", "3F 21 11 FF FF"},
        {"MASS_ERASE", "\tMass Erase is successful!", "3F 01 15"},
        {"CRC_CHECK 0x4400 0x100", "\tCRC calculated from BSL: 0x5b2f", "3F 06 16 00 44 00 00 01"},
        {"TX_BSL_VERSION", "\tVendor:[ZK] CI:[05] API:[08] PI:[0A]", "3F 01 19"},
        {"SET_PC 0x4400", "", "3F 04 17 00 44 00"},
        {"REBOOT_RESET", "", "3F 01 25"},
    };
    std::string script = MODE_USB;
    for (const auto& c : cases) script += std::string(c.line) + "\n";
    const auto out = runUsbScript(dir, script + "TX_BUFFER_SIZE\n", sim.hidEnvironment());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto at = std::find(out.lines.begin(), out.lines.end(), c.line);
        ASSERT_NE(at, out.lines.end()) << out.text;
        ASSERT_NE(at + 1, out.lines.end());
        if (*c.message) {
            EXPECT_EQ(*(at + 1), c.message);
        } else {
            EXPECT_EQ((at + 1)->rfind("\t", 0), std::string::npos)
                << *(at + 1);  // nothing read, nothing said
        }
        EXPECT_EQ(countReports(sim, c.report), 1);
    }
    sim.stop();
    // SET_PC and REBOOT_RESET get no report back: the next record line is the next report.
    const auto record = sim.record();
    for (const char* request : {"frame 0 3F 04 17 00 44 00", "frame 0 3F 01 25"}) {
        SCOPED_TRACE(request);
        const auto at = std::find(record.begin(), record.end(), request);
        ASSERT_NE(at, record.end());
        ASSERT_NE(at + 1, record.end());
        EXPECT_EQ((at + 1)->rfind("frame 0 ", 0), 0u) << *(at + 1);
    }
}

TEST(Usb, ImagesAreProgrammedInReportSizedBlocks) {
    struct Case {
        const char* command;
        const char* file;
        const char* block;  // report of a full block: id, length, code
        int blocks;
    } cases[] = {
        {"RX_DATA_BLOCK", "app.hex", "3F 24 10", 9},  // 32 data bytes a block
        {"RX_DATA_BLOCK", "app.txt", "3F 24 10", 9},
        {"RX_DATA_BLOCK_FAST", "app.hex", "3F 24 1B", 9},
        {"RX_DATA_BLOCK_FAST", "app.txt", "3F 34 1B", 6},  // 48 for text images
    };
    const Memory image = pattern(0x4400, 0x120, 21);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.file);
        TempDir dir;
        dir.write("app.hex", makeHex(image, 16));
        dir.write("app.txt", makeTxt(image));
        SimTarget sim("16", {"--save", dir.file("target.hex")}, SimLink::Usb);
        const auto out = runUsbScript(
            dir,
            std::string(MODE_USB) + "RX_PASSWORD\nMASS_ERASE\n" + c.command + " " + c.file + "\n",
            sim.hidEnvironment());
        EXPECT_TRUE(matches(
            out, std::string(R"(\tTime elapsed of writing 288 bytes : )") + NUMBER + " seconds"))
            << out.text;
        EXPECT_EQ(out.text.find("ERROR"), std::string::npos) << out.text;
        sim.stop();
        EXPECT_EQ(countReports(sim, c.block), c.blocks);
        EXPECT_EQ(parseHex(dir.read("target.hex")), withoutErased(image));
    }
}

TEST(Usb, MemoryReadsInBothFormats) {
    TempDir dir;
    const Memory memory = pattern(0x4400, 0xFFFF, 22);
    dir.write("memory.hex", makeHex(memory));
    SimTarget sim("16", {"--load", dir.file("memory.hex")}, SimLink::Usb);
    const auto out = runUsbScript(dir,
                                  std::string(MODE_USB) +
                                      "RX_PASSWORD\n"
                                      "TX_DATA_BLOCK 0x4400 0x60 a.hex\n"
                                      "TX_DATA_BLOCK 0x4400 0x60 b.txt\n"
                                      "TX_DATA_BLOCK 0x4400 0xFFFF c.hex\n"
                                      "TX_DATA_BLOCK 0x4400 0xFFFF d.txt\n",
                                  sim.hidEnvironment());
    EXPECT_EQ(out.text.find("ERROR"), std::string::npos) << out.text;
    EXPECT_EQ(parseHex(dir.read("a.hex")), slice(memory, 0x4400, 0x60));
    EXPECT_EQ(parseTxt(dir.read("b.txt")), slice(memory, 0x4400, 0x60));
    EXPECT_EQ(parseHex(dir.read("c.hex")), memory);
    EXPECT_EQ(parseTxt(dir.read("d.txt")), memory);
    EXPECT_TRUE(matches(
        out, std::string(R"(\tTime elapsed of reading 65535 bytes : )") + NUMBER + " seconds"));
    sim.stop();
    // Hex dumps are read 32 bytes a report, text dumps 48: 3 + 2 + 2048 + 1366 requests.
    EXPECT_EQ(countReports(sim, "3F 06 18"), 3 + 2 + 2048 + 1366);
    EXPECT_EQ(countReports(sim, "3F 06 18 00 44 00 20 00"), 2);  // first chunk of each hex read
    EXPECT_EQ(countReports(sim, "3F 06 18 00 44 00 30 00"), 2);  // and of each text read
}

TEST(Usb, ChangeBaudRateIsRefused) {
    SimTarget sim("16", {}, SimLink::Usb);
    TempDir dir;
    const auto out = runUsbScript(
        dir, std::string(MODE_USB) + "CHANGE_BAUD_RATE 9600\nMASS_ERASE\n", sim.hidEnvironment(),
        1);
    EXPECT_TRUE(endsWithLines(
        out, {"\t[ERROR_MESSAGE]Change Baud Rate is not applicable for USB communication!",
              "\tat line 2: CHANGE_BAUD_RATE 9600"}));
    EXPECT_EQ(std::count(out.lines.begin(), out.lines.end(), "MASS_ERASE"), 0);
}

TEST(Usb, HidFailuresEndTheRunWithTheirMessages) {
    struct Case {
        const char* fault;  // TRELVO_HIDSIM_FAULT; "nosocket": TRELVO_HIDSIM_SOCKET unset
        const char* message;
    } cases[] = {
        {"init", "\tHID init failed"},
        {"open", "\tUnable to open the HID device"},
        {"nosocket", "\tUnable to open the HID device"},
        {"write", "\t[ERROR_MESSAGE]Data is not completely transmitted!"},
        {"read", "\t[ERROR_MESSAGE]Data is not completely received!"},
    };
    SimTarget sim("16", {}, SimLink::Usb);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        TempDir dir;
        std::vector<std::string> env = sim.hidEnvironment();
        if (std::string(c.fault) == "nosocket") {
            env.push_back("TRELVO_HIDSIM_SOCKET=");
        } else {
            env.push_back(std::string("TRELVO_HIDSIM_FAULT=") + c.fault);
        }
        const auto out =
            runUsbScript(dir, std::string(MODE_USB) + "MASS_ERASE\nTX_BSL_VERSION\n", env, 1);
        // Opening fails on the MODE line, the exchanges on the first command.
        const bool opening = c.message[1] != '[';
        EXPECT_TRUE(endsWithLines(
            out, {c.message, opening ? "\tat line 1: MODE 2xx USB" : "\tat line 2: MASS_ERASE"}));
        EXPECT_EQ(out.text.find("successful"), std::string::npos) << out.text;
    }
}

TEST(Usb, AMissedAnswerIsAFailedExchange) {
    struct Case {
        const char* simFault;  // the report comes after the program's time-out
        const char* standInFault;
    } cases[] = {
        {"cmd=0x15#1:stall=2500", ""},
        {"cmd=0x15#1:delay=1200", ""},
        {"cmd=0x15#1:delay=0", "timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.simFault) + " " + c.standInFault);
        SimTarget sim("16", {"--fault", c.simFault}, SimLink::Usb);
        TempDir dir;
        std::vector<std::string> env = sim.hidEnvironment();
        env.push_back(std::string("TRELVO_HIDSIM_FAULT=") + c.standInFault);
        const auto out =
            runUsbScript(dir, std::string(MODE_USB) + "MASS_ERASE\nMASS_ERASE\n", env, 1);
        const auto first = std::find(out.lines.begin(), out.lines.end(), "MASS_ERASE");
        ASSERT_NE(first, out.lines.end()) << out.text;
        ASSERT_NE(first + 1, out.lines.end());
        // The first answer on a fresh link: the time-out is said, not the empty buffer's id.
        EXPECT_EQ(*(first + 1), "\t[ERROR_MESSAGE]No answer from the target!") << out.text;
        const int successes = static_cast<int>(
            std::count(out.lines.begin(), out.lines.end(), "\tMass Erase is successful!"));
        // The late report of the first must not pass for the second's answer, nor for success.
        EXPECT_EQ(successes, *c.standInFault ? 0 : 1) << out.text;
    }
}

TEST(Usb, AStallBeforeTheAnswerDoesNotAnswerIntoTheNextRead) {
    TempDir dir;
    const Memory memory = pattern(0x4400, 0x200, 6);
    dir.write("memory.hex", makeHex(memory));
    SimTarget sim("16", {"--load", dir.file("memory.hex"), "--fault", "cmd=0x18#1:stall=2500"},
                  SimLink::Usb);
    const auto out = runUsbScript(dir,
                                  std::string(MODE_USB) +
                                      "RX_PASSWORD\n"
                                      "TX_DATA_BLOCK 0x4500 0x10 first.txt\n"
                                      "TX_DATA_BLOCK 0x4400 0x10 second.txt\n",
                                  sim.hidEnvironment(), 1);
    EXPECT_TRUE(linesInOrder(
        out, {"TX_DATA_BLOCK 0x4500 0x10 first.txt", "\t[ERROR_MESSAGE]No answer from the target!",
              "TX_DATA_BLOCK 0x4400 0x10 second.txt"}));
    // The second read goes without an error line, and its dump holds the memory at 0x4400.
    const auto second =
        std::find(out.lines.begin(), out.lines.end(), "TX_DATA_BLOCK 0x4400 0x10 second.txt");
    for (auto line = second; line != out.lines.end(); ++line) {
        EXPECT_EQ(line->find("ERROR"), std::string::npos) << out.text;
    }
    EXPECT_EQ(parseTxt(dir.read("second.txt")), slice(memory, 0x4400, 0x10))
        << dir.read("second.txt");
}

TEST(Usb, ALockedTargetIsSaidSoOverPaddedAndUnpaddedReports) {
    struct Case {
        const char* line;   // sent to a locked target
        const char* fault;  // "" for none; the simulator answers version queries even locked
    } cases[] = {
        {"CRC_CHECK 0x4400 0x100", ""},
        {"TX_DATA_BLOCK 0x4400 0x40 dump.txt", ""},
        {"TX_BSL_VERSION", "cmd=0x19:status=0x04"},
    };
    TempDir cliDir;  // where command-line mode keeps its files, for the whole test
    ASSERT_EQ(chdir(cliDir.path().c_str()), 0);
    for (const bool unpadded : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.line) + (unpadded ? ", unpadded" : ", padded"));
            std::vector<std::string> args;
            if (unpadded) args.push_back("--usb-unpadded");
            if (*c.fault) args.insert(args.end(), {"--fault", c.fault});
            SimTarget sim("16", args, SimLink::Usb);
            TempDir dir;
            const auto out =
                runUsbScript(dir, std::string(MODE_USB) + c.line + "\n", sim.hidEnvironment(), 1);
            EXPECT_TRUE(linesInOrder(out, {c.line, "\t[ERROR_MESSAGE]BSL is locked!"}));
            // The text the transport gave padded reports before they were judged by their length.
            EXPECT_EQ(out.text.find("Answer report from the target is incomplete!"),
                      std::string::npos)
                << out.text;
        }
        // Command-line verification asks for the same CRC.
        SCOPED_TRACE(unpadded ? "-v, unpadded" : "-v, padded");
        SimTarget sim(
            "16",
            unpadded ? std::vector<std::string>{"--usb-unpadded"} : std::vector<std::string>{},
            SimLink::Usb);
        const auto run =
            runTrelvo({"-g", "-n", "Flash", "-i", "usb", "-v", "[0x4400-0x4410,0x1234]"}, "", 180,
                      sim.hidEnvironment());
        EXPECT_EQ(run.exitStatus, 1);
        const auto out = toOutput(run);
        EXPECT_TRUE(linesInOrder(out, {"MEMORY VERIFICATION", "\t[ERROR_MESSAGE]BSL is locked!"}));
    }
}

TEST(Usb, AReadIsCheckedByCrcAndADamagedReportLeavesOnlyAPartialDump) {
    TempDir dir;
    // Runs start in a folder that lives as long as the test, whatever an earlier test left.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const Memory memory = pattern(0x4400, 0x40, 9);
    dir.write("memory.hex", makeHex(memory));
    struct Case {
        bool cli;
        const char* dump;
    } cases[] = {{false, "d.txt"}, {false, "d.hex"}, {true, "d.txt"}, {true, "d.hex"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cli ? "command line, " : "script, ") + c.dump);
        TempDir run;
        // The second report of the read is damaged on the way: its last byte inverted.
        SimTarget sim("16", {"--load", dir.file("memory.hex"), "--fault", "cmd=0x18#2:badcrc"},
                      SimLink::Usb);
        const std::string dump = c.dump;
        ScriptOutput out;
        if (c.cli) {
            ASSERT_EQ(chdir(run.path().c_str()), 0);
            const auto result = runTrelvo(
                {"-g", "-n", "Flash", "-i", "USB", "-b", "-r", "[" + dump + ",0x4400,0x4440]"}, "",
                180, sim.hidEnvironment());
            ASSERT_EQ(chdir(dir.path().c_str()), 0);
            EXPECT_EQ(result.exitStatus, 1);
            out = toOutput(result);
        } else {
            out = runUsbScript(run,
                               std::string(MODE_USB) + "RX_PASSWORD\nTX_DATA_BLOCK 0x4400 0x40 " +
                                   dump + "\nTX_DATA_BLOCK 0x4400 0x40 again" + dump + "\n",
                               sim.hidEnvironment(), 1);
        }
        const std::string mismatch =
            "\t[ERROR_MESSAGE]TX_DATA_BLOCK: the bytes read from 0x4400 to 0x443f do not match "
            "the target's memory: CRC ";
        const auto at = std::find_if(out.lines.begin(), out.lines.end(), [&](const std::string& l) {
            return l.rfind(mismatch, 0) == 0;
        });
        ASSERT_NE(at, out.lines.end()) << out.text;
        ASSERT_NE(at + 1, out.lines.end());
        EXPECT_EQ(*(at + 1), "\t[ERROR_MESSAGE]Dump " + run.file(dump) +
                                 ".partial is incomplete: the 64 bytes read do not match the "
                                 "target's CRC!");
        EXPECT_FALSE(run.exists(dump));
        EXPECT_TRUE(run.exists(dump + ".partial"));
        if (!c.cli) {
            // The next read comes whole and agrees with the target's CRC: a complete dump.
            EXPECT_EQ(countLine(out, "\t[ERROR_MESSAGE]Dump " + run.file("again" + dump) +
                                         ".partial is incomplete: the 64 bytes read do not match "
                                         "the target's CRC!"),
                      0);
            const std::string again = run.read("again" + dump);
            EXPECT_EQ(dump.back() == 'x' ? parseHex(again) : parseTxt(again), memory);
        }
        sim.stop();
        EXPECT_EQ(countReports(sim, "3F 06 16 00 44 00 40 00"), c.cli ? 1 : 2);  // the checks
    }
}
