// Files of a run seen from outside: dumps of a gang run, a dump cut short beside an older
// one, and the verification of an image whose records do not divide the segment size.

#include <gtest/gtest.h>


#include <string>
#include <vector>

#include "e2e/ImageFiles.h"
#include "e2e/ScriptRun.h"

using namespace e2e;

namespace {

std::string baseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

}  // namespace

TEST(StreamFaults, EachDeviceOfAGangRunWritesItsOwnDump) {
    TempDir dir;
    const Memory memory = pattern(0x4400, 0x20, 5);
    dir.write("memory.hex", makeHex(memory));
    SimTarget sim("16", {"--load", dir.file("memory.hex")});
    ScopedEnv device("TRELVO_DEVICE", sim.link().c_str());
    const std::string tagged = "rb_" + baseName(sim.link()) + ".txt";
    const auto out = runScript(dir, "s.txt",
                               "MODE 2xx UART 115200 /dev/ttyNOWHERE\n"
                               "RX_PASSWORD\nTX_DATA_BLOCK 0x4400 0x20 rb.txt\n");
    EXPECT_EQ(countLine(out, "\tWrite Txt File : " + dir.file(tagged)), 1) << out.text;
    EXPECT_FALSE(dir.exists("rb.txt"));
    EXPECT_EQ(parseTxt(dir.read(tagged)), memory);
}

TEST(StreamFaults, AReadCutShortLeavesTheOlderDumpAsItWas) {
    TempDir dir;
    std::string older;
    while (older.size() < 196 * 1024) older += makeTxt(pattern(0x4400, 0x400, 7));
    dir.write("big.txt", older);
    // The third of three 256-byte requests is refused.
    SimTarget sim("16", {"--fault", "cmd=0x18#3:status=0x04"});
    const auto out = runScript(dir, "s.txt",
                               modeLine(sim) + "RX_PASSWORD\nTX_DATA_BLOCK 0x4400 0x300 big.txt\n",
                               1);
    EXPECT_EQ(countLine(out, "\t[ERROR_MESSAGE]Dump " + dir.file("big.txt.partial") +
                                 " is incomplete: 512 of 768 bytes were read!"),
              1)
        << out.text;
    EXPECT_EQ(dir.read("big.txt"), older);
    EXPECT_EQ(parseTxt(dir.read("big.txt.partial")).size(), 512u);
}

TEST(StreamFaults, RecordsThatDoNotDivideTheSegmentSizeVerifyPast64K) {
    TempDir dir;
    // A whole 64 KB page in 0x30-byte records, which never meet the 4096-byte segments.
    const Memory image = pattern(0x10000, 0x10000, 3);
    dir.write("run48.hex", makeHex(image, 0x30));
    SimTarget sim("32", {"--load", dir.file("run48.hex")});
    const auto out =
        toOutput(runIn(dir, {"-g", "-n", "R7xx", "-i", "[UART,115200," + sim.link() + "]", "-b",
                                "-v", "run48.hex"}));
    EXPECT_EQ(countLine(out, "\tVerification memory status is success!"), 1) << out.text;
    EXPECT_EQ(out.text.find("Maximum length for CRC Check"), std::string::npos) << out.text;
}
