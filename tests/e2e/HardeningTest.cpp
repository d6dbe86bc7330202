// Faults found by fault injection: answers that come late, rate changes the target refuses,
// file names cut at a separator, and the device override of gang runs.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "e2e/ImageFiles.h"
#include "e2e/ScriptRun.h"

using namespace e2e;

namespace {

int countLineStarting(const ScriptOutput& out, const std::string& prefix) {
    int n = 0;
    for (const auto& l : out.lines) n += l.rfind(prefix, 0) == 0;
    return n;
}

}  // namespace

TEST(LateAnswers, AnAnswerPastItsTimeOutIsNeverTakenForTheNextCommands) {
    TempDir dir;
    const Memory image = pattern(0x4400, 0x20, 3);
    dir.write("img.txt", makeTxt(image));
    // The first read's answer comes 1.2 s late, while the second read waits for its own.
    SimTarget sim("16", {"--fault", "cmd=0x18#1:delay=1200"});
    const auto out = runScript(dir, "s.txt",
                               modeLine(sim) +
                                   "RX_PASSWORD\nMASS_ERASE\nRX_DATA_BLOCK img.txt\n"
                                   "TX_DATA_BLOCK 0x4400 0x10 first.txt\n"
                                   "TX_DATA_BLOCK 0x4410 0x10 second.txt\n",
                               1);
    EXPECT_EQ(countLine(out, "\t[ERROR_MESSAGE]No answer from the target!"), 1) << out.text;
    // The second dump holds the memory at 0x4410, not the late answer for 0x4400.
    const Memory second = parseTxt(dir.read("second.txt"));
    ASSERT_EQ(second.size(), 0x10u) << dir.read("second.txt");
    for (const auto& [address, value] : second) {
        EXPECT_EQ(value, image.at(address)) << std::hex << address;
    }
    EXPECT_EQ(second.begin()->first, 0x4410u);
}

TEST(LateAnswers, ATargetThatStallsBeforeAcknowledgingDoesNotAnswerIntoTheNextRead) {
    TempDir dir;
    const Memory memory = pattern(0x4400, 0x200, 5);
    dir.write("memory.hex", makeHex(memory));
    // The first read's acknowledgement and answer come 2.5 s late, after the time-out.
    SimTarget sim("16", {"--load", dir.file("memory.hex"), "--fault", "cmd=0x18#1:stall=2500"});
    const auto out = runScript(dir, "s.txt",
                               modeLine(sim) +
                                   "RX_PASSWORD\n"
                                   "TX_DATA_BLOCK 0x4500 0x10 first.txt\n"
                                   "TX_DATA_BLOCK 0x4400 0x10 second.txt\n",
                               1);
    EXPECT_TRUE(linesInOrder(
        out, {"TX_DATA_BLOCK 0x4500 0x10 first.txt", "\t[ACK_ERROR_MESSAGE]Unknown ACK value!",
              "TX_DATA_BLOCK 0x4400 0x10 second.txt"}))
        << out.text;
    // The second read goes without an error line, and its dump holds the memory at 0x4400,
    // not the late answer for 0x4500.
    const auto second =
        std::find(out.lines.begin(), out.lines.end(), "TX_DATA_BLOCK 0x4400 0x10 second.txt");
    for (auto line = second; line != out.lines.end(); ++line) {
        EXPECT_EQ(line->find("ERROR"), std::string::npos) << out.text;
    }
    EXPECT_EQ(parseTxt(dir.read("second.txt")),
              Memory(memory.lower_bound(0x4400), memory.lower_bound(0x4410)))
        << dir.read("second.txt");
}

TEST(RateChange, ARefusedOrUnansweredChangeIsSaidAndTheLinkStays) {
    struct Case {
        const char* fault;
        const char* line;
    };
    const Case cases[] = {
        {"cmd=0x52:ack=0x56", "\t[ACK_ERROR_MESSAGE]Unknown Baud Rate!"},  // refused
        {"cmd=0x52:noack", "\t[ACK_ERROR_MESSAGE]Unknown ACK value!"},     // no acknowledgement
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        TempDir dir;
        SimTarget sim("16", {"--fault", c.fault});
        const auto out = runScript(
            dir, "s.txt", modeLine(sim, "2xx", "9600") + "CHANGE_BAUD_RATE 115200\nMASS_ERASE\n",
            1);
        EXPECT_TRUE(linesInOrder(
            out, {"CHANGE_BAUD_RATE 115200", c.line, "MASS_ERASE", "\tMass Erase is successful!"}));
        EXPECT_EQ(out.text.find("Baud rate change is successful"), std::string::npos);
    }
}

TEST(FileNames, ANameCutAtASeparatorIsRefusedBeforeAnythingIsOpened) {
    TempDir dir;
    SimTarget sim("16");
    dir.write("image.hex", ":00000001FF\n");
    const auto out = runScript(dir, "s.txt",
                               modeLine(sim) +
                                   "RX_PASSWORD\n"
                                   "TX_DATA_BLOCK 0x4400 0x10 image.hex-old.hex\n",
                               1);
    // Today's message, then how to keep the name whole, then where it stood.
    EXPECT_TRUE(endsWithLines(
        out, {"\t[ERROR_MESSAGE]TX_DATA_BLOCK: file name image.hex is followed by old.hex; file "
              "names cannot hold blanks, dashes or commas!",
              "\tA name with blanks, dashes or commas stands in double quotes: "
              "\"image.hex-old.hex\"",
              "\tat line 3: TX_DATA_BLOCK 0x4400 0x10 image.hex-old.hex"}));
    EXPECT_EQ(dir.read("image.hex"), ":00000001FF\n");  // not overwritten
    EXPECT_FALSE(dir.exists("old.hex"));
    sim.stop();
    for (const auto& r : sim.record()) EXPECT_EQ(r.find(" 18 00 44"), std::string::npos) << r;

    // A trailing comment is not part of the name.
    TempDir dir2;
    SimTarget sim2("16");
    const auto ok = runScript(
        dir2, "s.txt", modeLine(sim2) + "RX_PASSWORD\nTX_DATA_BLOCK 0x4400 0x10 d.txt // keep\n");
    EXPECT_EQ(countLineStarting(ok, "\t[ERROR_MESSAGE]"), 0) << ok.text;
    EXPECT_TRUE(dir2.exists("d.txt"));
}

// Names as people write them: in double quotes a name keeps its blanks, dashes and commas; an
// option that takes one file takes its value whole.
TEST(FileNames, QuotedNamesAndWholeOptionValuesKeepTheirSeparators) {
    const Memory image = pattern(0x4400, 0x40, 3);
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("build-out").c_str(), 0755), 0);
    dir.write("build-out/app v2.hex", makeHex(image));
    dir.write("my-app_v1.2.hex", makeHex(image));
    SimTarget sim("16");
    const auto out = runScript(dir, "s.txt",
                               modeLine(sim) +
                                   "RX_PASSWORD\nMASS_ERASE\n"
                                   "RX_DATA_BLOCK \"build-out/app v2.hex\"\n"
                                   "TX_DATA_BLOCK 0x4400 0x40 \"my-dump, first.txt\" // a comment\n"
                                   "RX_DATA_BLOCK \"my-app_v1.2.hex\"\n");
    EXPECT_TRUE(linesInOrder(out, {"\tRead Txt File  : " + dir.file("build-out/app v2.hex"),
                                   "\tWrite Txt File : " + dir.file("my-dump, first.txt")}));
    EXPECT_EQ(parseTxt(dir.read("my-dump, first.txt")), image);

    // Command-line mode: -w, -b and -v take their value whole, and -r's list keeps a quoted
    // name.
    std::string password = "@ffe0\n";
    for (int i = 0; i < 32; ++i) password += "FF ";
    dir.write("pass-word.txt", password + "\nq\n");
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const auto run = runTrelvo({"-g", "-n", "Flash", "-i", "[UART,115200," + sim.link() + "]",
                                "-b", "pass-word.txt", "-w", "my-app_v1.2.hex", "-r",
                                "[\"read-back.txt\",0x4400,0x4440]", "-v", "build-out/app v2.hex"});
    EXPECT_EQ(run.exitStatus, 0) << plain(run.output);
    const auto cli = toOutput(run);
    EXPECT_TRUE(linesInOrder(cli, {"RX_PASSWORD pass-word.txt", "\tBSL Password is correct!",
                                   "RX_DATA_BLOCK my-app_v1.2.hex",
                                   "TX_DATA_BLOCK 0x4400 0x40 read-back.txt",
                                   "\tVerification memory status is success!"}));
    EXPECT_EQ(parseTxt(dir.read("read-back.txt")), image);
}

TEST(DeviceOverride, EveryModeLineGoesToTheNamedDevice) {
    TempDir dir;
    SimTarget sim("16");
    ScopedEnv device("TRELVO_DEVICE", sim.link().c_str());
    // The script names a device that does not exist; the override sends it to the target.
    const auto run = runTrelvo({dir.write("s.txt",
                                          "MODE 2xx UART 115200 /dev/ttyNOWHERE\n"
                                          "RX_PASSWORD\nMASS_ERASE\n")});
    const std::string text = plain(run.output);
    EXPECT_NE(text.find("\tMass Erase is successful!"), std::string::npos) << text;

    const auto usb = runTrelvo({dir.write("u.txt", "MODE 2xx USB\nMASS_ERASE\n")});
    EXPECT_NE(plain(usb.output)
                  .find("\t[ERROR_MESSAGE]TRELVO_DEVICE names a serial device; a "
                        "MODE line for USB cannot be sent to it!"),
              std::string::npos)
        << usb.output;
}

TEST(Devices, ADeviceThatCannotBeOpenedIsNamed) {
    TempDir dir;
    const auto out = runScript(dir, "s.txt", "MODE 2xx UART 115200 /dev/ttyTRELVO_NONE\n", 1);
    EXPECT_TRUE(endsWithLines(out, {"\topen: No such file or directory: /dev/ttyTRELVO_NONE",
                                    "\tat line 1: MODE 2xx UART 115200 /dev/ttyTRELVO_NONE"}));
}

TEST(Numbers, AReadBeyondTheFamilysAddressesLeavesNoDump) {
    TempDir dir;
    SimTarget sim("16");
    const auto out =
        runScript(dir, "s.txt", modeLine(sim) + "RX_PASSWORD\nTX_DATA_BLOCK 0x1004400 0x4 c.txt\n",
                  1);
    EXPECT_TRUE(endsWithLines(
        out,
        {"\t[ERROR_MESSAGE]TX_DATA_BLOCK: address 0x1004400 is beyond the 24-bit address range!",
         "\tat line 3: TX_DATA_BLOCK 0x1004400 0x4 c.txt"}));
    EXPECT_FALSE(dir.exists("c.txt"));
    // A read that starts inside the range but runs past its end is refused the same way.
    const auto across =
        runScript(dir, "t.txt", modeLine(sim) + "RX_PASSWORD\nTX_DATA_BLOCK 0xFFFFF0 0x20 d.txt\n",
                  1);
    ASSERT_GE(across.lines.size(), 2u);
    EXPECT_EQ(across.lines.end()[-2],
              "\t[ERROR_MESSAGE]TX_DATA_BLOCK: 32 bytes from 0xfffff0 run past 0xffffff, the end "
              "of the 24-bit address range!")
        << across.text;
    EXPECT_FALSE(dir.exists("d.txt"));
}

TEST(Dumps, AReadThatStopsEarlyIsWrittenWithoutItsEndAndRefusedAsImage) {
    for (const char* name : {"cut.txt", "cut.hex"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        // The third of three 256-byte requests is refused.
        SimTarget sim("16", {"--fault", "cmd=0x18#3:status=0x04"});
        const auto out = runScript(dir, "s.txt",
                                   modeLine(sim) + "RX_PASSWORD\nTX_DATA_BLOCK 0x4400 0x300 " +
                                       name + "\nRX_DATA_BLOCK " + name + "\n",
                                   1);
        EXPECT_TRUE(linesInOrder(out, {"\t[ERROR_MESSAGE]BSL is locked!",
                                       "\t[ERROR_MESSAGE]Dump " + dir.file(name) +
                                           ".partial is incomplete: 512 of 768 bytes were read!"}));
        EXPECT_FALSE(dir.exists(name));
        const std::string dump = dir.read(std::string(name) + ".partial");
        EXPECT_EQ(dump.find("q"), std::string::npos);
        EXPECT_EQ(dump.find(":00000001FF"), std::string::npos);
        // Our own reader refuses it as cut short: nothing of it is programmed.
        EXPECT_EQ(countLineStarting(out, "\tTime elapsed of writing"), 0) << out.text;
        EXPECT_EQ(out.lines.back().rfind("\t", 0), 0u);
    }
}
