// Single-packet commands of both families against the simulated target.

#include <gtest/gtest.h>

#include <regex>

#include "e2e/ScriptRun.h"

using namespace e2e;

TEST(Commands16, EveryCommandGivesItsMessage) {
    const ScopedEnv colour("TRELVO_COLOR", "always");  // as on a terminal
    SimTarget sim("16");
    TempDir dir;
    const auto out = runScript(dir, "s.txt",
                               modeLine(sim) +
                                   "RX_PASSWORD\n"
                                   "MASS_ERASE\n"
                                   "ERASE_SEGMENT 0x4400\n"
                                   "TOGGLE_INFO\n"
                                   "TOGGLE_INFO\n"
                                   "CRC_CHECK 0x4400 0x100\n"
                                   "CRC_CHECK 0x4400 0x100 0x5b2f\n"
                                   "CRC_CHECK 0x4400 0x100 0x1234\n"
                                   "CRC_CHECK 0x4400 0x100 0x5b2f // a comment: still compared\n"
                                   "TX_BUFFER_SIZE\n"
                                   "SET_PC 0x4400\n"
                                   "REBOOT_RESET\n"
                                   "DELAY 0100\n"
                                   "VERBOSE\n"
                                   "VERBOSE\n",
                               1);  // the CRC that does not match is an error line
    EXPECT_TRUE(
        linesInOrder(out, {
                              "RX_PASSWORD",
                              "\tBSL Password is correct!",
                              "MASS_ERASE",
                              "\tMass Erase is successful!",
                              "ERASE_SEGMENT 0x4400",
                              "\tErase Segment is successful!",
                              "\tInfo Memory is now unlocked!",
                              "\tInfo Memory is now locked!",
                              "CRC_CHECK 0x4400 0x100",
                              "\tCRC calculated from BSL: 0x5b2f",
                              "\tCRC check match!",
                              "\t[ERROR_MESSAGE]CRC check does not match; given: 0x1234 "
                              "calculated from BSL: 0x5b2f",
                              "CRC_CHECK 0x4400 0x100 0x5b2f // a comment: still compared",
                              "\tCRC check match!",
                              "TX_BUFFER_SIZE",
                              "\t",
                              "SET_PC 0x4400",
                              "REBOOT_RESET",
                              "DELAY 0100",
                              "\tDelay 0100 ms",
                              "\tVerbose mode is now on!",
                              "\tVerbose mode is now off!",
                          }));
    // SET_PC and REBOOT_RESET are sent and nothing is read or reported.
    const auto& lines = out.lines;
    for (const char* word : {"SET_PC 0x4400", "REBOOT_RESET"}) {
        const auto at = std::find(lines.begin(), lines.end(), word);
        ASSERT_NE(at, lines.end());
        ASSERT_NE(at + 1, lines.end());
        EXPECT_EQ((at + 1)->rfind("\t", 0), std::string::npos) << *(at + 1);
    }
    EXPECT_NE(out.raw.find("\x1b[1;32m\tMass Erase is successful!\n\x1b[97m"), std::string::npos);
    EXPECT_NE(out.raw.find("\x1b[0;31m\t[ERROR_MESSAGE]CRC check does not match"),
              std::string::npos);
    sim.stop();
    bool setPcSent = false, resetSent = false;
    for (const auto& r : sim.record()) {
        setPcSent |= r.find("frame 115200 80 04 00 17 00 44 00") == 0;
        resetSent |= r.find("frame 115200 80 01 00 25") == 0;
    }
    EXPECT_TRUE(setPcSent);
    EXPECT_TRUE(resetSent);
}

TEST(Commands16, VersionAndRefusals) {
    SimTarget sim("16");
    TempDir dir;
    const auto out =
        runScript(dir, "s.txt", modeLine(sim) + "TX_BSL_VERSION\nTX_BSL_VERSION_32\nMASS_ERASE\n", 1);
    bool version = false;
    for (const auto& l : out.lines) {
        version |= std::regex_match(
            l,
            std::regex(
                R"(\tVendor:\[(ZK|[0-9A-F]{2})\] CI:\[[0-9A-F]{2}\] API:\[[0-9A-F]{2}\] PI:\[[0-9A-F]{2}\])"));
    }
    EXPECT_TRUE(version) << out.text;
    EXPECT_TRUE(endsWithLines(out, {"\tCommand is not available for selected Family",
                                    "\tat line 3: TX_BSL_VERSION_32"}));
    EXPECT_EQ(countLine(out, "MASS_ERASE"), 0);  // the run ended at the refusal
}

TEST(Commands16, BuilderRefusalsAndBadParametersEndTheRun) {
    struct Case {
        const char* line;
        const char* message;
        const char* detail = nullptr;  // the line between the message and where it stood
    } cases[] = {
        {"RX_PASSWORD_32", "\t[ERROR_MESSAGE]Command is not available for selected Family"},
        {"ERASE_BLOCK", "\tCommand is not available for selected Family"},
        {"SET_PC", "\t[ERROR_MESSAGE]Missing parameter for SET_PC!"},
        {"CRC_CHECK 0x4400", "\t[ERROR_MESSAGE]Missing parameter for CRC_CHECK!"},
        {"CRC_CHECK 0x4400 0x10000", "\t[ERROR_MESSAGE]Maximum length for CRC Check is 0xFFFF!"},
        {"SET_PC 44zz", "\t[ERROR_MESSAGE]Wrong hexadecimal input:44zz"},
        {"DELAY", "\t[ERROR_MESSAGE]Missing parameter for DELAY!"},
        {"DELAY 1s", "\t[ERROR_MESSAGE]Wrong decimal parameters : 1s"},
        {"CHANGE_BAUD_RATE", "\t[ERROR_MESSAGE]Missing parameter for CHANGE_BAUD_RATE!"},
        {"CHANGE_BAUD_RATE 14400", "\t[ERROR_MESSAGE]Baud rate input is invalid!"},
        {"LOG", "\tCommand is not available for selected Family",
         "\tLOG is only valid before the first MODE line: it opens the log for the whole run."},
        {"JTAG_PASSWORD",
         "\t[ERROR_MESSAGE]No JTAG lock password is prepared; JTAG_PASSWORD sends nothing!"},
    };
    SimTarget sim("16");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir dir;
        const auto out = runScript(dir, "s.txt", modeLine(sim) + c.line + "\nMASS_ERASE\n", 1);
        std::vector<std::string> tail = {c.message};
        if (c.detail) tail.push_back(c.detail);
        tail.push_back("\tat line 2: " + std::string(c.line));
        EXPECT_TRUE(endsWithLines(out, tail));
        EXPECT_EQ(countLine(out, "MASS_ERASE"), 0);
    }
}

TEST(Commands16, JtagLockSendsTheSignatureForFlashAndFram) {
    SimTarget sim("16", {"--memory", "fram"});
    TempDir dir;
    const auto out =
        runScript(dir, "s.txt",
                  modeLine(sim, "Fram") + "RX_PASSWORD\nJTAG_LOCK\nCRC_CHECK 0xFF80 4\n" +
                      "MODE G871x UART 115200 " + sim.link() + "\nJTAG_LOCK\n",
                  1);
    EXPECT_TRUE(linesInOrder(
        out, {"JTAG_LOCK", "\tJTAG Signature is written!", "MODE G871x UART 115200 " + sim.link(),
              "JTAG_LOCK",
              "\t[ERROR_MESSAGE]This feature only applicable for Flash and Fram devices!",
              "\tat line 6: JTAG_LOCK"}));
    sim.stop();
    int lockFrames = 0;
    for (const auto& r : sim.record()) {
        lockFrames += r.find("frame 115200 80 08 00 10 80 FF 00 55 55 55 55") == 0;
    }
    EXPECT_EQ(lockFrames, 1);  // only the FRAM target got it
}

TEST(Commands16, ChangeBaudRateSwitchesBothSides) {
    SimTarget sim("16");
    TempDir dir;
    // The connection opens at 9600 so that the change to 57600 is a real one. MASS_ERASE then
    // needs an answer at the new rate, which it gets only if both sides have switched.
    const auto out = runScript(
        dir, "s.txt", modeLine(sim, "2xx", "9600") + "CHANGE_BAUD_RATE 57600\nMASS_ERASE\n");
    EXPECT_TRUE(linesInOrder(out, {"CHANGE_BAUD_RATE 57600", "\tBaud rate change is successful!",
                                   "MASS_ERASE", "\tMass Erase is successful!"}));
    sim.stop();
    bool changeAt9600 = false, eraseAt57600 = false;
    for (const auto& r : sim.record()) {
        // The record gives the rate at which each frame arrived. The change itself must still
        // travel at the old rate, and the next command at the new one; the printed messages alone
        // would not show this.
        changeAt9600 |= r.find("frame 9600 80 02 00 52 05") == 0;
        eraseAt57600 |= r.find("frame 57600 80 01 00 15 64 A3") == 0;
    }
    EXPECT_TRUE(changeAt9600);
    EXPECT_TRUE(eraseAt57600);
}

TEST(Commands16, WrongPasswordAndLockedTarget) {
    SimTarget sim("16", {"--password-len", "16"});
    TempDir dir;
    const auto out =
        runScript(dir, "s.txt", modeLine(sim) + "RX_PASSWORD\nCRC_CHECK 0x4400 0x10\nMASS_ERASE\n",
                  1);
    EXPECT_TRUE(linesInOrder(
        out, {"RX_PASSWORD", "\t[ERROR_MESSAGE]BSL Password is error!", "CRC_CHECK 0x4400 0x10",
              "\t[ERROR_MESSAGE]BSL is locked!", "MASS_ERASE", "\tMass Erase is successful!"}));
}

TEST(Commands32, EveryCommandGivesItsMessage) {
    SimTarget sim("32");
    TempDir dir;
    const auto out = runScript(dir, "s.txt",
                               modeLine(sim, "R7xx") +
                                   "RX_PASSWORD_32\n"
                                   "MASS_ERASE\n"
                                   "ERASE_SEGMENT_32 0x10000\n"
                                   "ERASE_SEGMENT 0x4400\n"
                                   "CRC_CHECK_32 0x10000 0x100 0x5b2f\n"
                                   "CRC_CHECK 0x4400 0x100\n"
                                   "TX_BSL_VERSION_32\n"
                                   "SET_PC_32 0x10000\n"
                                   "FACTORY_RESET\n"
                                   "FACTORY_RESET 1 2 3 4\n"
                                   "CHANGE_BAUD_RATE 38400\n"
                                   "SET_PC 0x4400\n"
                                   "TOGGLE_INFO\n",
                               1);
    EXPECT_TRUE(linesInOrder(out, {
                                      "Initialization of BSL T32 succeed!",
                                      "\tBSL Password is correct!",
                                      "\tMass Erase is successful!",
                                      "ERASE_SEGMENT_32 0x10000",
                                      "\tErase Segment is successful!",
                                      "ERASE_SEGMENT 0x4400",
                                      "\tErase Segment is successful!",
                                      "\tCRC check match!",
                                      "\tCRC calculated from BSL: 0x5b2f",
                                      "TX_BSL_VERSION_32",
                                  }));
    bool version = false;
    for (const auto& l : out.lines) {
        version |= std::regex_match(
            l,
            std::regex(
                R"(\tVendor:\[(ZK|[0-9A-F]{4})\] CI:\[[0-9A-F]{4}\] API:\[[0-9A-F]{4}\] PI:\[[0-9A-F]{4}\] Build-ID:\[[0-9A-F]{4}\])"));
    }
    EXPECT_TRUE(version) << out.text;
    EXPECT_TRUE(linesInOrder(
        out, {"SET_PC_32 0x10000", "\t", "FACTORY_RESET", "\t",
              "FACTORY_RESET ******** ******** ******** ********",
              "\t[ERROR_MESSAGE]BSL Password is error!", "\tBaud rate change is successful!",
              "SET_PC 0x4400", "\tCommand is not available for seleceted Family"}));
    EXPECT_EQ(out.text.find("FACTORY_RESET 1 2 3 4"), std::string::npos);
}

TEST(Commands32, RefusalsOfThe32BitBuilder) {
    struct Case {
        const char* line;
        const char* message;
        const char* shown = nullptr;  // the line as shown, when not as written
    } cases[] = {
        {"TX_BSL_VERSION", "\tCommand is not available for seleceted Family"},
        {"TX_BUFFER_SIZE", "\tCommand is not available for seleceted Family"},
        {"RX_PASSWORD", "\tCommand is not available for selected Family"},
        {"FACTORY_RESET 1 2", "\tPlease provide 4 password for factory reset!",
         "FACTORY_RESET ******** ********"},  // its words are a password, also where it stood
    };
    SimTarget sim("32");
    TempDir dir;
    std::string script = modeLine(sim, "R7xx");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto out = runScript(dir, "s.txt", script + c.line + "\n", 1);
        EXPECT_TRUE(endsWithLines(
            out, {c.message, "\tat line 2: " + std::string(c.shown ? c.shown : c.line)}));
    }
    // Locking JTAG is refused with a message, and the script goes on.
    const auto out = runScript(dir, "s.txt", script + "JTAG_LOCK\nMASS_ERASE\n", 1);
    EXPECT_TRUE(linesInOrder(
        out,
        {"JTAG_LOCK", "\t[ERROR_MESSAGE]This feature only applicable for Flash and Fram devices!",
         "\tat line 2: JTAG_LOCK", "MASS_ERASE", "\tMass Erase is successful!"}));
}
