// Data that would reach the wrong place: past the top of the address space, past the 16-bit
// family's 24-bit addresses, Intel HEX segments that wrap, unit data the family cannot hold.
// Each over both transports where the family has them, in script and command-line mode.

#include <gtest/gtest.h>

#include <sstream>

#include "e2e/ImageFiles.h"
#include "e2e/ScriptRun.h"

using namespace e2e;

namespace {

enum class Mode { Script, Cli };

const char* modeName(Mode mode) { return mode == Mode::Script ? "script" : "command line"; }

// The command codes of the packets the target received, in order, over either link.
std::vector<std::string> packetCodes(const SimTarget& sim) {
    std::vector<std::string> codes;
    for (const auto& r : sim.record()) {
        if (r.rfind("frame ", 0) != 0) continue;
        std::istringstream bytes(r.substr(r.find(' ', 6) + 1));
        std::vector<std::string> tokens;
        for (std::string t; bytes >> t;) tokens.push_back(t);
        const size_t code = !tokens.empty() && tokens[0] == "3F" ? 2 : 3;  // report or frame
        if (tokens.size() > code) codes.push_back(tokens[code]);
    }
    return codes;
}

int countCode(const SimTarget& sim, const std::string& code) {
    int n = 0;
    for (const auto& c : packetCodes(sim)) n += c == code;
    return n;
}

// A strict run of `script` (script mode) or of `args` (command-line mode, from the folder).
ScriptOutput strictRun(const TempDir& dir, Mode mode, const std::string& script,
                       const std::vector<std::string>& args, const SimTarget& sim,
                       std::vector<std::string> environment = {}, int status = 1) {
    environment.push_back("TRELVO_STRICT=1");
    if (sim.usb()) {
        for (const auto& entry : sim.hidEnvironment()) environment.push_back(entry);
    }
    RunResult run;
    if (mode == Mode::Script) {
        run = runTrelvo({dir.write("s.txt", script)}, "", 180, environment);
    } else {
        run = runIn(dir, args, environment);
    }
    EXPECT_EQ(run.exitStatus, status) << run.output;
    return toOutput(run);
}

std::string modeFor(const SimTarget& sim, const std::string& family) {
    return sim.usb() ? "MODE " + family + " USB\n" : modeLine(sim, family);
}

std::vector<std::string> connectionFor(const SimTarget& sim, const std::string& family) {
    return {"-g", "-n", family, "-i", sim.usb() ? "USB" : "[UART,115200," + sim.link() + "]"};
}

std::vector<std::string> plus(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

}  // namespace

TEST(AddressLimits, DataPastTheTopOfTheAddressSpaceIsRefusedWithItsFileAndLine) {
    struct Case {
        const char* file;
        std::string image;
        const char* message;  // before the file's path
        const char* after;    // after it
    };
    const Case cases[] = {
        // Four bytes from 0xFFFFFFFC fit; the fifth, on the second data line, would be at 0.
        {"top.txt", "@FFFFFFFC\n01 02 03 04\n05 06 07 08\nq\n",
         "\t[ERROR_MESSAGE]Data byte beyond address 0xFFFFFFFF at line 3 of ", "!"},
        // A record at the top of the last 64 KB page.
        {"top.hex",
         hexRecord(4, 0, {0xFF, 0xFF}) + hexRecord(0, 0xFFF8, std::vector<uint8_t>(16, 0x5A)) +
             ":00000001FF\n",
         "\t[ERROR_MESSAGE]Data record runs past address 0xFFFFFFFF at line 2 of ", "!"},
    };
    for (const Case& c : cases) {
        for (Mode mode : {Mode::Script, Mode::Cli}) {
            SCOPED_TRACE(std::string(c.file) + ", " + modeName(mode));
            TempDir dir;
            dir.write(c.file, c.image);
            SimTarget sim("32");
            const auto out = strictRun(
                dir, mode, modeLine(sim, "R7xx") + "RX_PASSWORD_32\nRX_DATA_BLOCK_32 " + c.file + "\n",
                plus(connectionFor(sim, "R7xx"), {"-b", "-w", c.file}), sim);
            EXPECT_EQ(countLine(out, c.message + dir.file(c.file) + c.after), 1) << out.text;
            sim.stop();
            // Refused before the first connection: nothing at all reached the target.
            EXPECT_TRUE(packetCodes(sim).empty());
        }
    }
}

TEST(AddressLimits, ASixteenBitBlockOrRangeIsCheckedAtItsLastByte) {
    struct Case {
        const char* what;
        std::string script;             // after MODE and RX_PASSWORD
        std::vector<std::string> args;  // after the connection and -b; empty: script only
        const char* message;            // "<command>: " follows the tab and prefix
        const char* refusedCode;        // the packet that must not be sent
    };
    const std::string block = "RX_DATA_BLOCK top.txt\n";
    const Case cases[] = {
        {"image block", block, {"-e", "-w", "top.txt"},
         ": 16 bytes from 0xfffff8 run past 0xffffff, the end of the 24-bit address range!", "10"},
        {"CRC range", "CRC_CHECK 0xFFFFF0 0x20\n", {"-v", "[0xFFFFF0,0x1000010]"},
         ": 32 bytes from 0xfffff0 run past 0xffffff, the end of the 24-bit address range!", "16"},
        {"read", "TX_DATA_BLOCK 0xFFFFF0 0x20 d.txt\n", {"-r", "[d.txt,0xFFFFF0,0x1000010]"},
         ": 32 bytes from 0xfffff0 run past 0xffffff, the end of the 24-bit address range!", "18"},
    };
    for (const Case& c : cases) {
        for (SimLink link : {SimLink::Pty, SimLink::Usb}) {
            for (Mode mode : {Mode::Script, Mode::Cli}) {
                SCOPED_TRACE(std::string(c.what) + (link == SimLink::Usb ? ", USB, " : ", UART, ") +
                             modeName(mode));
                TempDir dir;
                std::string bytes = "@FFFFF8\n";
                for (int i = 0; i < 16; ++i) bytes += "5A ";
                dir.write("top.txt", bytes + "\nq\n");
                SimTarget sim("16", {}, link);
                const auto out =
                    strictRun(dir, mode, modeFor(sim, "2xx") + "RX_PASSWORD\n" + c.script,
                              plus(connectionFor(sim, "Flash"), plus({"-b"}, c.args)), sim);
                // A fast write over USB in command-line mode, a plain one otherwise.
                std::string word = c.script.substr(0, c.script.find(' '));
                if (word == "RX_DATA_BLOCK" && mode == Mode::Cli && link == SimLink::Usb) {
                    word = "RX_DATA_BLOCK_FAST";
                }
                const std::string refusedCode =
                    word == "RX_DATA_BLOCK_FAST" ? "1B" : std::string(c.refusedCode);
                EXPECT_EQ(countLine(out, "\t[ERROR_MESSAGE]" + word + c.message), 1) << out.text;
                EXPECT_FALSE(dir.exists("d.txt"));
                sim.stop();
                // The strict run's check refuses it before the first connection.
                EXPECT_TRUE(packetCodes(sim).empty());
                EXPECT_EQ(countCode(sim, refusedCode), 0);
            }
        }
    }
}

// A default run goes on after error lines, but an image it cannot write is found before the
// erase: the board is not left blank for it.
TEST(AddressLimits, ADefaultWriteOfAnImageTheFamilyCannotCarryErasesNothing) {
    for (SimLink link : {SimLink::Pty, SimLink::Usb}) {
        SCOPED_TRACE(link == SimLink::Usb ? "USB" : "UART");
        TempDir dir;
        std::string bytes = "@FFFFF8\n";
        for (int i = 0; i < 16; ++i) bytes += "5A ";
        const std::string image = dir.write("top.txt", bytes + "\nq\n");
        SimTarget sim("16", {}, link);
        const RunResult run = runTrelvo(
            plus(connectionFor(sim, "Flash"), {"-b", "-e", "ERASE_ALL", "-w", image}), "", 180,
            sim.usb() ? sim.hidEnvironment() : std::vector<std::string>{});
        EXPECT_EQ(run.exitStatus, 1) << run.output;
        EXPECT_NE(run.output.find("16 bytes from 0xfffff8 run past 0xffffff"), std::string::npos)
            << run.output;
        sim.stop();
        EXPECT_EQ(countCode(sim, "15"), 0);  // MASS_ERASE
        EXPECT_EQ(countCode(sim, "10") + countCode(sim, "1B"), 0);
    }
}

TEST(AddressLimits, IntelHexSegmentOffsetsWrapInsideTheirSegment) {
    // Base 0xF000 * 16 and 32 bytes at offset 0xFFF0: 0xFFFF0-0xFFFFF and 0xF0000-0xF000F.
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<uint8_t>(0x40 + i));
    const std::string image =
        hexRecord(2, 0, {0xF0, 0x00}) + hexRecord(0, 0xFFF0, bytes) + ":00000001FF\n";
    Memory expected;
    for (uint32_t i = 0; i < 16; ++i) expected[0xFFFF0 + i] = bytes[i];
    for (uint32_t i = 0; i < 16; ++i) expected[0xF0000 + i] = bytes[16 + i];
    for (SimLink link : {SimLink::Pty, SimLink::Usb}) {
        for (Mode mode : {Mode::Script, Mode::Cli}) {
            SCOPED_TRACE(std::string(link == SimLink::Usb ? "USB, " : "UART, ") + modeName(mode));
            TempDir dir;
            dir.write("seg.hex", image);
            SimTarget sim("16", {"--save", dir.file("saved.hex")}, link);
            const auto out = strictRun(
                dir, mode,
                modeFor(sim, "2xx") + "RX_PASSWORD\nMASS_ERASE\nRX_DATA_BLOCK seg.hex\n"
                                      "CRC_CHECK 0xFFFF0 0x10\nCRC_CHECK 0xF0000 0x10\n",
                plus(connectionFor(sim, "Flash"), {"-b", "-e", "-w", "seg.hex", "-v"}), sim, {},
                0);
            EXPECT_EQ(out.text.find("ERROR"), std::string::npos) << out.text;
            sim.stop();
            EXPECT_EQ(parseHex(dir.read("saved.hex")), expected);
        }
    }
}

TEST(AddressLimits, UnitDataTheFamilyCannotHoldIsRefusedBeforeTheFirstConnection) {
    struct Case {
        const char* unitData;
        const char* message;
    };
    const Case cases[] = {
        {"0xFFFFFE:01020304",
         "\t[ERROR_MESSAGE]TRELVO_UNIT_DATA: 4 bytes from 0xfffffe run past 0xffffff, the end of "
         "the 16-bit family's addresses, where line 4 (RX_UNIT_DATA) writes them!"},
        {"0x1800:e8030000,0x1000000:01020304",
         "\t[ERROR_MESSAGE]TRELVO_UNIT_DATA: 4 bytes from 0x1000000 run past 0xffffff, the end of "
         "the 16-bit family's addresses, where line 4 (RX_UNIT_DATA) writes them!"},
    };
    for (const Case& c : cases) {
        for (SimLink link : {SimLink::Pty, SimLink::Usb}) {
            SCOPED_TRACE(std::string(c.unitData) + (link == SimLink::Usb ? ", USB" : ", UART"));
            TempDir dir;
            dir.write("app.txt", "@4400\n01 02\nq\n");
            SimTarget sim("16", {}, link);
            const auto out = strictRun(
                dir, Mode::Script,
                modeFor(sim, "2xx") + "MASS_ERASE\nRX_DATA_BLOCK app.txt\nRX_UNIT_DATA\n", {}, sim,
                {std::string("TRELVO_UNIT_DATA=") + c.unitData});
            EXPECT_EQ(out.lines.back(), c.message) << out.text;
            sim.stop();
            EXPECT_TRUE(packetCodes(sim).empty()) << "nothing is erased or written";
        }
    }
    // The same unit data fits the 32-bit family, and a MODE line of it is not refused.
    TempDir dir;
    SimTarget sim("32");
    const auto wide = strictRun(dir, Mode::Script, modeLine(sim, "R7xx") + "RX_PASSWORD_32\nRX_UNIT_DATA\n",
                                {}, sim, {"TRELVO_UNIT_DATA=0xFFFFFE:01020304"}, 0);
    EXPECT_EQ(countLine(wide, "\tCRC check match!"), 1) << wide.text;
}
