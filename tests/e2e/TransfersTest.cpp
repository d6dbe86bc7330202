// Images programmed, memory read back, custom commands: the multi-packet transfers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "e2e/ImageFiles.h"
#include "e2e/ScriptRun.h"

using namespace e2e;

namespace {

// Runs scripts that program images, dump memory and send custom packets to a simulated target, and
// judges them by printed lines, files left behind and packets received. A test puts its input in a
// TempDir, starts a SimTarget and passes a script to runScript, with modeLine connecting the two.
// Checks on the simulator's frame record or its saved target.hex come after sim.stop(). Some tests
// give the simulator a fault for one chosen packet, which pins down where a transfer ends and
// whether the script goes on.
int countFrames(const SimTarget& sim, const std::string& prefix) {
    int n = 0;
    for (const auto& r : sim.record()) {
        // The record can hold other kinds of lines, and they must not be counted.
        if (r.rfind("frame ", 0) != 0) continue;
        const auto bytes = r.find(' ', 6);  // skip "frame RATE"
        // A match adds 1. The comparison starts at the first packet byte, so the same bytes
        // further inside a packet do not count.
        n += r.compare(bytes + 1, prefix.size(), prefix) == 0;
    }
    return n;
}

// Takes the half-open range from `from` up to, but not including, `from + length`. Addresses
// absent from the memory stay absent, so gaps survive the cut.
Memory slice(const Memory& memory, uint32_t from, uint32_t length) {
    return Memory(memory.lower_bound(from), memory.lower_bound(from + length));
}

// The pattern has to cover a whole line, leading tab included, and one such line anywhere in the
// output is enough.
bool matches(const ScriptOutput& out, const std::string& pattern) {
    const std::regex re(pattern);
    for (const auto& l : out.lines) {
        if (std::regex_match(l, re)) return true;
    }
    return false;
}

// Times and speeds change from run to run, so only their form is checked. Exponents pass, while
// words such as "inf" or "nan" do not.
const char* const NUMBER = R"([0-9.e+-]+)";

}  // namespace

TEST(Transfers, IntelHexAndTextImagesAreProgrammed) {
    TempDir dir;
    const Memory hexImage = pattern(0x4400, 0x500, 1);
    const Memory txtImage = pattern(0x8000, 0x130, 2);
    dir.write("app.hex", makeHex(hexImage, 16));
    dir.write("data.txt", makeTxt(txtImage));
    SimTarget sim("16", {"--save", dir.file("target.hex")});
    // The closing MASS_ERASE shows that the session still works after two images, which is why two
    // successes are expected below.
    const auto out = runScript(dir, "s.txt",
                               modeLine(sim) +
                                   "RX_PASSWORD\nMASS_ERASE\nRX_DATA_BLOCK app.hex\n"
                                   "RX_DATA_BLOCK data.txt\nMASS_ERASE\n");
    EXPECT_TRUE(
        linesInOrder(out, {"RX_DATA_BLOCK app.hex", "\tRead Txt File  : " + dir.file("app.hex")}));
    // 0x500 is 1280 bytes. The second image is timed separately: 0x130 is 304.
    EXPECT_TRUE(matches(
        out, std::string(R"(\tTime elapsed of writing 1280 bytes : )") + NUMBER + " seconds"));
    EXPECT_TRUE(matches(
        out, std::string(R"(\tTime elapsed of writing 304 bytes : )") + NUMBER + " seconds"));
    // The write speed line has no space after its colon, unlike the read speed line, so the two
    // patterns are not interchangeable.
    EXPECT_TRUE(matches(out, std::string(R"(\tSpeed of writing data :)") + NUMBER + R"(\(kB/s\))"));
    EXPECT_EQ(countLine(out, "\tMass Erase is successful!"), 2);
    sim.stop();
    // 0x500 bytes in 256-byte blocks, 0x130 bytes in one of 256 and one of 0x30.
    EXPECT_EQ(countFrames(sim, "80 04 01 10"), 6);
    // The last block of the text image: length 0x34 is one command byte, three address bytes and
    // 0x30 data bytes. The address 0x8100, sent low byte first, is 0x8000 plus the 256 bytes
    // already written.
    EXPECT_EQ(countFrames(sim, "80 34 00 10 00 81 00"), 1);
}

TEST(Transfers, ImagesLandExactlyWhereTheySay) {
    TempDir dir;
    // Records of 20 bytes, a gap, and a second run below the first.
    const Memory image = merged(pattern(0x6000, 0x3C0, 3), pattern(0x4400, 0x64, 4));
    std::string hex;
    {
        const std::string high = makeHex(slice(image, 0x6000, 0x3C0), 20);
        const std::string low = makeHex(slice(image, 0x4400, 0x64), 20);
        // An end record is ":00000001FF" plus a newline, 12 characters. Left in the middle, it
        // would mark the end of the file before the low run.
        hex = high.substr(0, high.size() - 12) + low;  // drop the first end record
    }
    dir.write("gaps.hex", hex);
    SimTarget sim("16", {"--save", dir.file("target.hex")});
    const auto out = runScript(dir, "s.txt",
                               modeLine(sim) + "RX_PASSWORD\nMASS_ERASE\nRX_DATA_BLOCK gaps.hex\n");
    // Both runs count towards one total: 0x3C0 + 0x64 is 960 + 100 = 1060. The gap between them
    // adds nothing.
    EXPECT_TRUE(matches(
        out, std::string(R"(\tTime elapsed of writing 1060 bytes : )") + NUMBER + " seconds"))
        << out.text;
    sim.stop();
    EXPECT_TRUE(holdsExactly(parseHex(dir.read("target.hex")), image));
}

TEST(Transfers, ProgrammedImagesMatchTheTargetMemory) {
    TempDir dir;
    const Memory hexImage = pattern(0x4400, 0x500, 5);
    // 0x177 is 375 bytes, so the image ends in a partial block of 0x77 bytes after a full one of
    // 256.
    const Memory txtImage = pattern(0x9000, 0x177, 6);
    dir.write("app.hex", makeHex(hexImage, 16));
    dir.write("data.txt", makeTxt(txtImage));
    SimTarget sim("16", {"--save", dir.file("target.hex")});
    runScript(
        dir, "s.txt",
        modeLine(sim) + "RX_PASSWORD\nMASS_ERASE\nRX_DATA_BLOCK app.hex\nRX_DATA_BLOCK data.txt\n");
    sim.stop();
    EXPECT_TRUE(holdsExactly(parseHex(dir.read("target.hex")), merged(hexImage, txtImage)));
}

TEST(Transfers, ThirtyTwoBitFamilyAboveTheFirst64K) {
    TempDir dir;
    // Only 0x80 bytes lie below 0x20000, and they travel in their own packet. Its length 0x85,
    // checked at the end of the test, is one command byte, four address bytes and 0x80 data bytes.
    const Memory image = pattern(0x1FF80, 0x300, 7);  // crosses into page 2
    dir.write("app.hex", makeHex(image, 32));
    SimTarget sim("32", {"--save", dir.file("target.hex")});
    const auto out = runScript(dir, "s.txt",
                               modeLine(sim, "R7xx") +
                                   "RX_PASSWORD_32\nMASS_ERASE\nRX_DATA_BLOCK_32 app.hex\n"
                                   "TX_DATA_BLOCK_32 0x1FF80 0x300 back.hex\n");
    EXPECT_TRUE(matches(
        out, std::string(R"(\tTime elapsed of writing 768 bytes : )") + NUMBER + " seconds"))
        << out.text;
    // Reading back alone would not reveal a write and a read that shared the same wrong address.
    // The memory saved by the simulator, compared below, settles where the bytes really went.
    EXPECT_EQ(parseHex(dir.read("back.hex")), image);
    sim.stop();
    EXPECT_TRUE(holdsExactly(parseHex(dir.read("target.hex")), image));
    // The 32-bit write carries all four address bytes.
    EXPECT_EQ(countFrames(sim, "80 85 00 20 80 FF 01 00"), 1);
}

TEST(Transfers, FastWritesAndTheirLastingPacketSize) {
    TempDir dir;
    const Memory image = pattern(0x4400, 0x100, 8);
    dir.write("fast.hex", makeHex(image, 16));
    SimTarget sim("16", {"--save", dir.file("target.hex")});
    // The read must follow the fast write in the same script, because it is the write that leaves
    // the smaller packet size behind. Without it, a read of 0x100 bytes is a single request, as in
    // MemoryReadsInBothFormats.
    const auto out = runScript(dir, "s.txt",
                               modeLine(sim) +
                                   "RX_PASSWORD\nMASS_ERASE\nRX_DATA_BLOCK_FAST fast.hex\n"
                                   "TX_DATA_BLOCK 0x4400 0x100 back.txt\n");
    EXPECT_TRUE(matches(
        out, std::string(R"(\tTime elapsed of writing 256 bytes : )") + NUMBER + " seconds"))
        << out.text;
    EXPECT_EQ(parseTxt(dir.read("back.txt")), image);
    sim.stop();
    // 0x100 bytes at 32 a packet make 8. Length 0x24 is one command byte, three address bytes and
    // 32 data bytes.
    EXPECT_EQ(countFrames(sim, "80 24 00 1B"), 8);                 // 32 data bytes a packet
    EXPECT_EQ(countFrames(sim, "80 06 00 18 00 44 00 20 00"), 1);  // reads in 32-byte chunks too
    // The total matters too: 8 requests of 32 bytes cover the 0x100 bytes, leaving no room for a
    // larger or repeated one.
    EXPECT_EQ(countFrames(sim, "80 06 00 18"), 8);
    EXPECT_TRUE(holdsExactly(parseHex(dir.read("target.hex")), image));
}

TEST(Transfers, AFastBlockTheTargetRefusesStopsTheImage) {
    TempDir dir;
    dir.write("fast.hex", makeHex(pattern(0x4400, 0x100, 12), 16));
    SimTarget sim("16", {"--fault", "cmd=0x1B#2:ack=0x52"});
    const auto out = runScript(
        dir, "s.txt", modeLine(sim) + "RX_PASSWORD\nMASS_ERASE\nRX_DATA_BLOCK_FAST fast.hex\n", 1);
    EXPECT_EQ(countLine(out, "\t[ACK_ERROR_MESSAGE]Checksum incorrect!"), 1) << out.text;
    // A refused transfer claims no time or speed.
    EXPECT_EQ(out.text.find("Time elapsed"), std::string::npos) << out.text;
    EXPECT_EQ(out.text.find("Speed of"), std::string::npos) << out.text;
    sim.stop();
    EXPECT_EQ(countFrames(sim, "80 24 00 1B"), 2);
}

TEST(Transfers, PasswordFiles) {
    TempDir dir;
    std::string good = "@0000\n";
    for (int i = 0; i < 32; ++i) good += "FF ";
    dir.write("good.txt", good + "\nq\n");
    dir.write("bad.txt", "@0000\n01 02 03 04\nq\n");
    SimTarget sim("16");
    const auto out = runScript(
        dir, "s.txt",
        modeLine(sim) + "RX_PASSWORD bad.txt\nRX_PASSWORD good.txt\nCRC_CHECK 0x4400 0x10\n", 1);
    EXPECT_TRUE(linesInOrder(out, {"RX_PASSWORD bad.txt", "\t[ERROR_MESSAGE]BSL Password is error!",
                                   "RX_PASSWORD good.txt", "\tBSL Password is correct!",
                                   "\tCRC calculated from BSL: 0x6a4b"}));
    EXPECT_EQ(countLine(out, "\t[ERROR_MESSAGE]BSL Password is error!"), 1);
    EXPECT_EQ(out.text.find("Time elapsed"), std::string::npos);
}

TEST(Transfers, MemoryReadsInBothFormats) {
    TempDir dir;
    const Memory memory = pattern(0x4400, 0x400, 9);
    dir.write("memory.hex", makeHex(memory));
    SimTarget sim("16", {"--load", dir.file("memory.hex")});
    const auto out = runScript(dir, "s.txt",
                               modeLine(sim) +
                                   "RX_PASSWORD\n"
                                   "TX_DATA_BLOCK 0x4400 0x300 a.txt\n"
                                   "TX_DATA_BLOCK 4400 0x120 b.hex\n"
                                   "TX_DATA_BLOCK 0X4400 0x300 c.hex\n"
                                   "TX_DATA_BLOCK 0x4400 0x120 d.txt\n"
                                   "TX_DATA_BLOCK 0x4400 0 e.txt\n"
                                   "TX_DATA_BLOCK 0x4400 0x10000 f.txt\n"
                                   "MASS_ERASE\n",
                               1);
    EXPECT_EQ(parseTxt(dir.read("a.txt")), slice(memory, 0x4400, 0x300));
    EXPECT_EQ(parseHex(dir.read("b.hex")), slice(memory, 0x4400, 0x120));
    EXPECT_EQ(parseHex(dir.read("c.hex")), slice(memory, 0x4400, 0x300));
    EXPECT_EQ(parseTxt(dir.read("d.txt")), slice(memory, 0x4400, 0x120));
    EXPECT_EQ(dir.read("a.txt").substr(0, 6), "@4400\n");
    EXPECT_EQ(dir.read("e.txt"), "@4400\nq\n");
    EXPECT_FALSE(dir.exists("f.txt"));
    EXPECT_TRUE(linesInOrder(
        out, {"\tWrite Txt File : " + dir.file("a.txt"), "TX_DATA_BLOCK 0x4400 0x10000 f.txt",
              "\t[ERROR_MESSAGE]Maximum number of bytes to be read is 0xFFFF!",
              "\tat line 8: TX_DATA_BLOCK 0x4400 0x10000 f.txt", "\tMass Erase is successful!"}));
    EXPECT_TRUE(matches(
        out, std::string(R"(\tTime elapsed of reading 768 bytes : )") + NUMBER + " seconds"));
    EXPECT_TRUE(
        matches(out, std::string(R"(\tTime elapsed of reading 0 bytes : )") + NUMBER + " seconds"));
    EXPECT_TRUE(
        matches(out, std::string(R"(\tSpeed of reading data : )") + NUMBER + R"(\(kB/s\))"));
    sim.stop();
    for (const char* request : {"80 06 00 18 00 44 00 00 01", "80 06 00 18 00 45 00 00 01",
                                "80 06 00 18 00 46 00 00 01", "80 06 00 18 00 45 00 20 00"}) {
        SCOPED_TRACE(request);
        EXPECT_GE(countFrames(sim, request), 1);
    }
    EXPECT_EQ(countFrames(sim, "80 06 00 18"), 3 + 2 + 3 + 2);
}

TEST(Transfers, AReadThatFailsMidwayDumpsOnlyGoodAnswers) {
    struct Case {
        const char* fault;
        const char* message;
        const char* next;  // the line after it
    } cases[] = {
        {"cmd=0x18#2:status=0x04", "\t[ERROR_MESSAGE]BSL is locked!",
         "\t[ERROR_MESSAGE]Dump " },
        {"cmd=0x18#2:drop", "\t[ERROR_MESSAGE]No answer from the target!", "\t[ERROR_MESSAGE]Dump "},
        {"cmd=0x18#2:badcrc",
         "\t[ERROR_MESSAGE]Checksum of the answer from the target is incorrect!",
         "\t[ERROR_MESSAGE]Dump "},
        // Not one byte came: what to check follows the specified message.
        {"cmd=0x18#2:noack", "\t[ACK_ERROR_MESSAGE]Unknown ACK value!",
         "\tNothing came from the target within 1000 ms: check the device, the line rate, and "
         "that the target runs its loader."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        TempDir dir;
        const Memory memory = pattern(0x4400, 0x300, 10);
        dir.write("memory.hex", makeHex(memory));
        SimTarget sim("16", {"--load", dir.file("memory.hex"), "--fault", c.fault});
        const auto out = runScript(
            dir, "s.txt",
            modeLine(sim) + "RX_PASSWORD\nTX_DATA_BLOCK 0x4400 0x300 a.txt\nMASS_ERASE\n", 1);
        EXPECT_EQ(countLine(out, c.message), 1) << out.text;
        const auto at = std::find(out.lines.begin(), out.lines.end(), c.message);
        ASSERT_TRUE(at != out.lines.end() && at + 1 != out.lines.end());
        EXPECT_EQ(at[1].rfind(c.next, 0), 0u) << at[1];
        EXPECT_EQ(parseTxt(dir.read("a.txt.partial")), slice(memory, 0x4400, 0x100));
        // A read cut short claims no time or speed.
        EXPECT_EQ(out.text.find("Time elapsed"), std::string::npos) << out.text;
        EXPECT_TRUE(linesInOrder(out, {"MASS_ERASE", "\tMass Erase is successful!"}));
        sim.stop();
        EXPECT_EQ(countFrames(sim, "80 06 00 18"), 2);  // no request behind the failed one
    }
}

TEST(Transfers, ABlockRefusedMidImageStopsTheImage) {
    TempDir dir;
    dir.write("app.hex", makeHex(pattern(0x4400, 0x500, 11), 16));
    SimTarget sim("16", {"--fault", "cmd=0x10#3:status=0x01"});
    const auto out = runScript(
        dir, "s.txt",
        modeLine(sim) + "RX_PASSWORD\nMASS_ERASE\nRX_DATA_BLOCK app.hex\nTX_BUFFER_SIZE\n", 1);
    EXPECT_EQ(countLine(out, "\t[ERROR_MESSAGE]Flash write check failed!"), 1) << out.text;
    EXPECT_EQ(out.text.find("Time elapsed"), std::string::npos) << out.text;
    EXPECT_TRUE(
        linesInOrder(out, {"\t[ERROR_MESSAGE]Flash write check failed!", "TX_BUFFER_SIZE"}));
    sim.stop();
    EXPECT_EQ(countFrames(sim, "80 04 01 10"), 3);
}

TEST(Transfers, CustomCommandSendsTheRawPacket) {
    TempDir dir;
    dir.write("erase.txt", "15\nq\n");
    // Bytes may carry a 0x prefix, and what follows the q is ignored: 20 and 21 do not appear in
    // the packet expected below.
    dir.write("version.txt", "0x19 q 20 21\n");
    SimTarget sim("16");
    const auto out = runScript(
        dir, "s.txt",
        modeLine(sim) + "CUSTOM_COMMAND erase.txt\nCUSTOM_COMMAND version.txt\nMASS_ERASE\n");
    // A custom command prints a line holding only a tab where a built-in one would report its
    // result.
    EXPECT_TRUE(linesInOrder(out, {"CUSTOM_COMMAND erase.txt",
                                   "\tRead Txt File for custom command  : " + dir.file("erase.txt"),
                                   "\t", "CUSTOM_COMMAND version.txt", "\t", "MASS_ERASE"}));
    sim.stop();
    // Length 0001 covers the command byte alone. The two bytes after it close the packet, so the
    // custom packet must equal the built-in one to its last byte.
    EXPECT_EQ(countFrames(sim, "80 01 00 15 64 A3"), 2);  // the custom one and the script's
    EXPECT_EQ(countFrames(sim, "80 01 00 19 E8 62"), 1);
}

TEST(Transfers, ABadRecordInTheNextBlockIsToldAfterTheAnswerBeforeIt) {
    // 16 records of 16 bytes fill the first block; the second block's record is damaged.
    std::string image;
    for (uint16_t at = 0x4400; at < 0x4500; at += 16) {
        image += hexRecord(0, at, std::vector<uint8_t>(16, 0x5A));
    }
    image += ":0445000001020304AA\n:00000001FF\n";  // sums to 0xFA, not 0
    struct Case {
        const char* fault;    // for the first block's answer, or none
        const char* said;     // the line that tells why the write ended
        const char* notSaid;  // text that must not appear
    } cases[] = {
        {"", "\t[ERROR_MESSAGE]Invalid check sum on the hex line!", "Time elapsed"},
        // The refusal ends the image: the damaged record behind it is never reached.
        {"cmd=0x10#1:status=0x01", "\t[ERROR_MESSAGE]Flash write check failed!",
         "Invalid check sum"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        TempDir dir;
        dir.write("img.hex", image);
        std::vector<std::string> args;
        if (*c.fault != 0) args = {"--fault", c.fault};
        SimTarget sim("16", args);
        const auto out =
            runScript(dir, "s.txt", modeLine(sim) + "RX_PASSWORD\nRX_DATA_BLOCK img.hex\n", 1);
        EXPECT_TRUE(linesInOrder(out, {"RX_DATA_BLOCK img.hex", c.said})) << out.text;
        EXPECT_EQ(out.text.find(c.notSaid), std::string::npos) << out.text;
        sim.stop();
        EXPECT_EQ(countFrames(sim, "80 04 01 10 00 44 00"), 1);  // the first block, once
        EXPECT_EQ(countFrames(sim, "80 08 00 10 00 45 00"), 0);  // the damaged one never
    }
}

TEST(Transfers, FilesWithoutTheirEndEndTheRun) {
    struct Case {
        const char* line;
        const char* file;
        const char* content;
        const char* message;
        std::string detail;  // the line after it, "" for none; then where the line stood
    } cases[] = {
        {"RX_DATA_BLOCK a.hex", "a.hex", ":0444000001020304AE\n",
         "\t[ERROR_MESSAGE]Image file ends without its end-of-file record (01)!", ""},
        {"RX_DATA_BLOCK a.txt", "a.txt", "@4400\n01 02 03\n",
         "\t[ERROR_MESSAGE]Image file ends without its end mark (q)!", ""},
        {"CUSTOM_COMMAND c.txt", "c.txt", "15\n",
         "\t[ERROR_MESSAGE]Custom command file ends without its end mark (q)!", ""},
        {"RX_DATA_BLOCK a.dat", "a.dat", "", "\tFile type is not valid for Trelvo!",
         "\tAn image's name ends in .hex .txt .s19 .s28 .s37 .srec .mot .elf .out (any letter "
         "case), or a binary is given as name.bin@ADDR: a.dat"},
        {"RX_DATA_BLOCK missing.hex", "other.hex", "",
         "\tFile is not available/accessed by other program...",
         "\tCannot read {dir}/missing.hex: No such file or directory"},
        {"CUSTOM_COMMAND c.hex", "c.hex", "15 q\n", "\tFile type is not valid for Custom Command!",
         "\tA custom command file's name ends in .txt: c.hex"},
        {"RX_DATA_BLOCK bad.hex", "bad.hex", ":0444000001020304AF\n:00000001FF\n",
         "\t[ERROR_MESSAGE]Invalid check sum on the hex line!", ""},
        {"TX_DATA_BLOCK 0x4400 0x10 dump.bin", "x.txt", "", "\tFile type is not valid for Trelvo!",
         "\tA memory dump's name ends in .txt or .hex: dump.bin"},
    };
    SimTarget sim("16");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir dir;
        dir.write(c.file, c.content);
        const auto out = runScript(dir, "s.txt",
                                   modeLine(sim) + "RX_PASSWORD\n" + c.line + "\nMASS_ERASE\n", 1);
        std::vector<std::string> tail = {c.message};
        if (!c.detail.empty()) {
            tail.push_back(std::regex_replace(c.detail, std::regex("\\{dir\\}"), dir.path()));
        }
        tail.push_back("\tat line 3: " + std::string(c.line));
        ASSERT_GE(out.lines.size(), tail.size());
        EXPECT_EQ(std::vector<std::string>(out.lines.end() - tail.size(), out.lines.end()), tail)
            << out.text;
        EXPECT_EQ(out.text.find("Time elapsed"), std::string::npos);
        EXPECT_EQ(countLine(out, "MASS_ERASE"), 0);
    }
}
