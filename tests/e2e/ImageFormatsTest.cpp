// One image in every format, programmed into the simulated target: the same memory, the same
// packets on the wire (segment erases, blocks, CRC checks) as its Intel HEX image, and the
// CRC verification passing. The files are made by srec_cat, as/ld and clang/ld.lld at test
// time; a format whose tool is missing is skipped with the reason.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/ImageFiles.h"
#include "e2e/ScriptRun.h"
#include "stream/ToolImages.h"

using namespace e2e;
using tool_images::Folder;

namespace {

// The frames the target received, as hex text without the "frame RATE " head.
std::vector<std::string> frames(const SimTarget& sim) {
    std::vector<std::string> out;
    for (const auto& r : sim.record()) {
        if (r.rfind("frame ", 0) != 0) continue;
        out.push_back(r.substr(r.find(' ', 6) + 1));
    }
    return out;
}

std::string bracketed(const SimTarget& sim) { return "[UART,115200," + sim.link() + "]"; }

// The current directory for the object's life; the one before comes back after it.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string& path) : before(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~WorkingDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(before, ignored);
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    std::filesystem::path before;
};

struct ImageFile {
    std::string title;
    std::string name;  // as given to trelvo, in the folder
};

// `image` (one contiguous run) as Intel HEX, text image, S-records (S19 only when
// `withS19`), ELF and binary. A format whose tool is missing is left out and named in
// `missing`.
std::vector<ImageFile> everyFormat(const Folder& folder, const Memory& image, bool withS19,
                                   std::string& missing) {
    const uint32_t start = image.begin()->first;
    std::vector<uint8_t> bytes;
    for (const auto& entry : image) bytes.push_back(entry.second);
    const tool_images::Picture picture = {{start, bytes}};
    const std::string hex = folder.write("app.hex", tool_images::intelHex(picture));
    folder.write("app.txt", makeTxt(image));
    std::vector<ImageFile> files = {{"Intel HEX", "app.hex"}, {"text image", "app.txt"}};
    if (!tool_images::toolFound("srec_cat")) {
        missing += " srec_cat";
    } else {
        struct Srec {
            std::string name;
            std::string addressLength;
        };
        std::vector<Srec> srecs = {
            {"app.S28", "3"}, {"app.s37", "4"}, {"app.srec", "3"}, {"app.mot", "4"}};
        if (withS19) srecs.insert(srecs.begin(), {"app.s19", "2"});
        for (const Srec& s : srecs) {
            const std::string said = tool_images::srecCat(
                hex, folder.file(s.name), {}, {"-motorola", "-address-length=" + s.addressLength});
            if (said.empty()) files.push_back({"srec_cat " + s.name, s.name});
            else ADD_FAILURE() << said;
        }
        char offset[32];
        std::snprintf(offset, sizeof offset, "-0x%X", start);
        const std::string said =
            tool_images::srecCat(hex, folder.file("app.bin"), {"-offset", offset}, {"-binary"});
        char name[48];
        std::snprintf(name, sizeof name, "app.bin@0x%X", start);
        if (said.empty()) files.push_back({"srec_cat binary", name});
        else ADD_FAILURE() << said;
    }
    const auto& styles = tool_images::elfStyles();
    const std::vector<std::pair<size_t, std::string>> elves = {{0, "app.elf"}, {3, "app.out"}};
    for (const auto& [style, name] : elves) {
        const std::string tool = tool_images::missingTool(styles[style]);
        if (!tool.empty()) {
            missing += " " + tool;
            continue;
        }
        const std::string said =
            tool_images::linkElf(folder, name, picture, styles[style], 0x100000);
        if (said.empty()) files.push_back({styles[style].title, name});
        else ADD_FAILURE() << said;
    }
    return files;
}

// Writes each file with segment erase and verification in command-line mode, each into a
// fresh target; every run sends the Intel HEX image's packets and leaves its memory.
void programEveryFormat(const std::string& simFamily, const std::string& family,
                        const Memory& image, bool withS19) {
    Folder folder;
    std::string missing;
    const std::vector<ImageFile> files = everyFormat(folder, image, withS19, missing);
    // File names in this mode are resolved against the current directory.
    const WorkingDirectory here(folder.path());
    std::vector<std::string> hexFrames;
    for (const ImageFile& file : files) {
        SCOPED_TRACE(file.title);
        SimTarget sim(simFamily, {"--save", folder.file("saved.hex")});
        const auto run = runTrelvo({"-n", family, "-i", bracketed(sim), "-b", "-e", "ERASE_SEGMENT",
                                    "-w", file.name, "-v"});
        const ScriptOutput out = toOutput(run);
        EXPECT_TRUE(linesInOrder(
            out, {"\tRead Txt File  : " + folder.file(file.name.substr(0, file.name.find('@'))),
                  "\tVerification memory status is success!"}))
            << out.text;
        sim.stop();
        EXPECT_TRUE(holdsExactly(parseHex(folder.read("saved.hex")), image));
        const std::vector<std::string> sent = frames(sim);
        if (hexFrames.empty()) {
            hexFrames = sent;  // the Intel HEX image comes first
            EXPECT_FALSE(hexFrames.empty());
        } else if (file.name.find(".txt") == std::string::npos) {
            // A text image's verification entries are its own; the blocks are the same.
            EXPECT_EQ(sent, hexFrames);
        }
    }
    if (!missing.empty()) GTEST_SKIP() << "not installed:" << missing;
}

}  // namespace

TEST(ImageFormats, SixteenBitFamilyGetsTheSameMemoryAndPacketsFromEveryFormat) {
    // Past two 512-byte segments, ending inside a third.
    programEveryFormat("16", "Flash", pattern(0x4400, 0x530, 11), true);
}

TEST(ImageFormats, ThirtyTwoBitFamilyAbove64KGetsTheSameFromEveryFormat) {
    // Across the 64 KB boundary into the third page.
    programEveryFormat("32", "R7xx", pattern(0x1F800, 0x1400, 12), false);
}

TEST(ImageFormats, ScriptLinesTakeEveryFormat) {
    Folder folder;
    std::string missing;
    const Memory image = pattern(0x8000, 0x230, 13);
    const std::vector<ImageFile> files = everyFormat(folder, image, true, missing);
    std::vector<uint8_t> bytes;
    for (const auto& entry : image) bytes.push_back(entry.second);
    const std::string crc = hex_records::crcOf(bytes);
    for (const ImageFile& file : files) {
        SCOPED_TRACE(file.title);
        SimTarget sim("16", {"--save", folder.file("saved.hex")});
        const auto run =
            runTrelvo({folder.write("s.txt", modeLine(sim) +
                                                 "RX_PASSWORD\nMASS_ERASE\n"
                                                 "RX_DATA_BLOCK " +
                                                 file.name + "\nCRC_CHECK 0x8000 0x230\n")});
        const ScriptOutput out = toOutput(run);
        // The target's CRC of the range is that of the image's bytes.
        EXPECT_TRUE(linesInOrder(out, {"RX_DATA_BLOCK " + file.name, "CRC_CHECK 0x8000 0x230",
                                       "\tCRC calculated from BSL: 0x" + crc}));
        EXPECT_NE(out.text.find("\tTime elapsed of writing 560 bytes : "), std::string::npos);
        sim.stop();
        EXPECT_TRUE(holdsExactly(parseHex(folder.read("saved.hex")), image));
    }
    if (!missing.empty()) GTEST_SKIP() << "not installed:" << missing;
}

TEST(ImageFormats, RefusedImagesEndTheRunWithTheirMessageBeforeAnythingIsErased) {
    Folder folder;
    const WorkingDirectory here(folder.path());
    folder.write("fw.bin", std::string(16, '\x5A'));
    // An S19 image whose second record's checksum is wrong.
    folder.write("bad.s19", "S107440000010203AE\nS107440404050607FF\nS9030000FC\n");
    folder.write("empty.elf", "");
    // Four bytes at 0x1000000, more than the 16-bit family's three address bytes carry.
    folder.write("high.s37", "S3090100000001020304EB\nS70500000000FA\n");
    struct Case {
        std::string title;
        std::vector<std::string> args;  // after the connection's options; "" for a script
        std::string scriptLine;         // the script's image line, when args is empty
        std::string error;              // the run's last line
    };
    const std::string noAddress =
        "\t[ERROR_MESSAGE]The binary image fw.bin has no load address: give its load address as "
        "name.bin@ADDR (hexadecimal), as in fw.bin@0x4400!";
    const std::vector<Case> cases = {
        {"script: a binary without its address", {}, "RX_DATA_BLOCK fw.bin", noAddress},
        {"-w: a binary without its address",
         {"-e", "ERASE_SEGMENT", "-w", "fw.bin"},
         "",
         noAddress},
        {"-v: an address that is no number",
         {"-v", "fw.bin@44z0"},
         "",
         "\t[ERROR_MESSAGE]Load address of the binary image fw.bin is not a hexadecimal number of "
         "at most 32 bits: 44z0; give it as name.bin@ADDR!"},
        {"-w: a wrong S-record checksum",
         {"-e", "ERASE_SEGMENT", "-w", "bad.s19"},
         "",
         "\t[ERROR_MESSAGE]Invalid check sum on the S-record at line 2 of " +
             folder.file("bad.s19") + "!"},
        {"script: an address the family's packets cannot carry",
         {},
         "RX_DATA_BLOCK high.s37",
         "\t[ERROR_MESSAGE]RX_DATA_BLOCK: address 0x1000000 is beyond the 24-bit address range!"},
        {"script: an ELF file that is empty",
         {},
         "RX_DATA_BLOCK empty.elf",
         "\t[ERROR_MESSAGE]ELF image " + folder.file("empty.elf") + ": not an ELF file!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        SimTarget sim("16");
        std::vector<std::string> args;
        if (c.args.empty()) {
            args = {folder.write("s.txt", modeLine(sim) + "RX_PASSWORD\n" + c.scriptLine + "\n")};
        } else {
            args = {"-n", "Flash", "-i", bracketed(sim), "-b"};
            args.insert(args.end(), c.args.begin(), c.args.end());
        }
        const RunResult run = runTrelvo(args);
        EXPECT_EQ(run.exitStatus, 1);
        const ScriptOutput out = toOutput(run);
        // A script's refusal is followed by the line it refused.
        std::vector<std::string> tail = {c.error};
        if (c.args.empty()) tail.push_back("\tat line 3: " + c.scriptLine);
        EXPECT_TRUE(endsWithLines(out, tail));
        sim.stop();
        for (const std::string& frame : frames(sim)) {
            EXPECT_NE(frame.rfind("80 04 00 12", 0), 0u) << "a segment erased";
            EXPECT_NE(frame.rfind("80 04 00 15", 0), 0u) << "the memory erased";
        }
    }
}

TEST(ImageFormats, AnEmptyHexDataRecordIsRefusedByEveryReaderAndByTheStrictCheck) {
    Folder folder;
    const WorkingDirectory here(folder.path());
    // A data record of no bytes between two good ones.
    folder.write("empty.hex", ":0144000011AA\n:00440100BB\n:014401002298\n:00000001FF\n");
    struct Case {
        std::string title;
        bool strict;
        std::vector<std::string> args;  // after the connection's options; empty for a script
    };
    const std::vector<Case> cases = {
        {"script", false, {}},
        {"script, strict", true, {}},
        {"-w and -v, strict", true, {"-w", "empty.hex", "-v"}},
        {"-v alone, strict", true, {"-v", "empty.hex"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        SimTarget sim("16");
        std::vector<std::string> args;
        if (c.args.empty()) {
            args = {folder.write("s.txt", modeLine(sim) + "RX_PASSWORD\nRX_DATA_BLOCK empty.hex\n")};
        } else {
            args = {"-g", "-n", "Flash", "-i", bracketed(sim), "-b"};
            args.insert(args.end(), c.args.begin(), c.args.end());
        }
        std::vector<std::string> environment;
        if (c.strict) environment.push_back("TRELVO_STRICT=1");
        const RunResult run = runTrelvo(args, "", 180, environment);
        EXPECT_EQ(run.exitStatus, 1);
        const ScriptOutput out = toOutput(run);
        // The message, then where it stood (the line, or the file for the strict check).
        EXPECT_EQ(countLine(out, "\t[ERROR_MESSAGE]Invalid number of bytes in Hex Line!"), 1)
            << out.text;
        sim.stop();
        // A strict run sends nothing at all, the password neither; no run sends a block of it.
        const auto sent = frames(sim);
        if (c.strict) {
            EXPECT_TRUE(sent.empty());
        }
        for (const std::string& frame : sent) {
            EXPECT_FALSE(frame.size() > 10 && frame.compare(9, 2, "10") == 0) << frame;  // a block
        }
    }
}

TEST(ImageFormats, ABinaryVerifiesAgainstTheTargetAndIsNamedInTheEventsWithoutItsAddress) {
    Folder folder;
    const WorkingDirectory here(folder.path());
    const Memory image = pattern(0x4400, 0x180, 14);
    folder.write("target.hex", makeHex(image));
    std::string bytes;
    for (const auto& entry : image) bytes.push_back(static_cast<char>(entry.second));
    folder.write("fw.bin", bytes);
    {
        SimTarget sim("16", {"--load", folder.file("target.hex")});
        const ScriptOutput out =
            toOutput(runTrelvo({"-n", "Flash", "-i", bracketed(sim), "-b", "-v", "fw.bin@4400"}));
        EXPECT_EQ(out.lines.back(), "\tVerification memory status is success!") << out.text;
    }
    {
        SimTarget sim("16", {"--save", folder.file("saved.hex")});
        const std::string script = folder.write(
            "s.txt", modeLine(sim) + "RX_PASSWORD\nMASS_ERASE\nRX_DATA_BLOCK fw.bin@0x4400\n");
        runTrelvo({script}, "", 180, {"TRELVO_EVENTS=" + folder.file("events.jsonl")});
        sim.stop();
        EXPECT_TRUE(holdsExactly(parseHex(folder.read("saved.hex")), image));
    }
    std::string imageEvent;
    std::istringstream events(folder.read("events.jsonl"));
    for (std::string line; std::getline(events, line);) {
        if (line.find("\"event\":\"image\"") != std::string::npos) imageEvent = line;
    }
    EXPECT_NE(imageEvent.find("\"file\":\"" + folder.file("fw.bin") + "\""), std::string::npos)
        << imageEvent;
    EXPECT_NE(imageEvent.find("\"format\":\"binary\""), std::string::npos) << imageEvent;
    EXPECT_NE(imageEvent.find("\"bytes\":384"), std::string::npos) << imageEvent;
}

// What trelvo reads back, converted by srec_cat into the new formats, programs the same memory.
TEST(ImageFormats, DumpsConvertedBySrecCatWriteBackTheSameMemory) {
    if (!tool_images::toolFound("srec_cat")) GTEST_SKIP() << "srec_cat is not installed";
    Folder folder;
    const Memory image = merged(pattern(0x1FFC0, 0x100, 15), pattern(0x21000, 0x40, 16));
    folder.write("memory.hex", makeHex(image, 16));
    {
        SimTarget sim("32", {"--load", folder.file("memory.hex")});
        runTrelvo({folder.write("read.txt", modeLine(sim, "R7xx") +
                                                "RX_PASSWORD_32\n"
                                                "TX_DATA_BLOCK_32 0x1FFC0 0x100 back1.hex\n"
                                                "TX_DATA_BLOCK_32 0x21000 0x40 back2.hex\n")});
    }
    const std::string both = folder.file("back.hex");
    ASSERT_EQ(tool_images::runTool({"srec_cat", folder.file("back1.hex"), "-intel",
                                    folder.file("back2.hex"), "-intel", "-o", both, "-intel"}),
              "");
    ASSERT_EQ(
        tool_images::srecCat(both, folder.file("back.s37"), {}, {"-motorola", "-address-length=4"}),
        "");
    ASSERT_EQ(
        tool_images::srecCat(both, folder.file("low.bin"),
                             {"-crop", "0x1FFC0", "0x200C0", "-offset", "-0x1FFC0"}, {"-binary"}),
        "");
    for (const std::string& name : std::vector<std::string>{"back.s37", "low.bin@1FFC0"}) {
        SCOPED_TRACE(name);
        SimTarget sim("32", {"--save", folder.file("saved.hex")});
        const ScriptOutput out =
            toOutput(runTrelvo({folder.write("write.txt", modeLine(sim, "R7xx") +
                                                              "RX_PASSWORD_32\nMASS_ERASE\n"
                                                              "RX_DATA_BLOCK_32 " +
                                                              name + "\n")}));
        sim.stop();
        const Memory saved = parseHex(folder.read("saved.hex"));
        const Memory expected =
            name == "back.s37" ? image : Memory(image.begin(), image.lower_bound(0x200C0));
        EXPECT_TRUE(holdsExactly(saved, expected)) << out.text;
    }
}
