// Writing only the segments of an image that the target does not hold (RX_DATA_BLOCK_CHANGED,
// -e ERASE_CHANGED): which erases and blocks go over the line, what the target holds afterwards
// and what the run reports, for both families, both modes and both links; and the runs that are
// refused before anything is sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "e2e/ImageFiles.h"
#include "e2e/ScriptRun.h"
#include "stream/ToolImages.h"
#include "util/Crc16.h"

using namespace e2e;
using Json = nlohmann::json;

namespace {

struct FamilyCase {
    const char* sim;       // trelvo-sim --family
    const char* word;      // the MODE line's and -n's family
    const char* password;  // the script's unlock word
    uint32_t segment;      // the target's erase unit, bytes
    uint32_t base;         // where the images start, on a segment boundary
    size_t addressBytes;   // in each packet
    uint8_t dataBlock;     // command codes
    uint8_t erase;
};
const FamilyCase BITS16{"16", "2xx", "RX_PASSWORD", 512, 0x4400, 3, 0x10, 0x12};
const FamilyCase BITS32{"32", "R7xx", "RX_PASSWORD_32", 4096, 0x20000, 4, 0x20, 0x22};

enum class Mode { Script, Cli };

constexpr unsigned ENTRIES = 3;  // of each image, a segment long each
constexpr uint8_t PASSWORD = 0x11;

// A packet the target received: its command code, address and data bytes, over either link.
struct Packet {
    uint8_t code = 0;
    uint32_t address = 0;
    uint32_t dataBytes = 0;
};

std::vector<Packet> packets(const SimTarget& sim, size_t addressBytes) {
    std::vector<Packet> out;
    for (const auto& r : sim.record()) {
        if (r.rfind("frame ", 0) != 0) continue;
        std::istringstream text(r.substr(r.find(' ', 6) + 1));  // after "frame RATE"
        std::vector<uint32_t> b;
        for (std::string t; text >> t;)
            b.push_back(static_cast<uint32_t>(std::stoul(t, nullptr, 16)));
        // A UART frame: 0x80, length (low, high), packet. A USB report: 0x3F, length, packet.
        size_t at = 0;
        uint32_t length = 0;
        if (b.size() > 3 && b[0] == 0x80) {
            at = 3;
            length = b[1] | b[2] << 8;
        } else if (b.size() > 2 && b[0] == 0x3F) {
            at = 2;
            length = b[1];
        } else {
            continue;  // the 32-bit family's start-up byte
        }
        Packet p;
        p.code = static_cast<uint8_t>(b[at]);
        for (size_t i = 0; i < addressBytes && at + 1 + i < b.size(); ++i)
            p.address |= b[at + 1 + i] << (8 * i);
        p.dataBytes =
            length > 1 + addressBytes ? length - 1 - static_cast<uint32_t>(addressBytes) : 0;
        out.push_back(p);
    }
    return out;
}

// Address ranges [first, second), adjacent ones joined.
using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

Ranges joined(Ranges ranges) {
    std::sort(ranges.begin(), ranges.end());
    Ranges out;
    for (const auto& r : ranges) {
        if (!out.empty() && out.back().second == r.first) out.back().second = r.second;
        else out.push_back(r);
    }
    return out;
}

Memory slice(const Memory& memory, uint32_t from, uint32_t length) {
    return Memory(memory.lower_bound(from), memory.lower_bound(from + length));
}

std::vector<uint8_t> bytesOf(const Memory& memory) {
    std::vector<uint8_t> out;
    for (const auto& [address, value] : memory) out.push_back(value);
    return out;
}

Memory placed(uint32_t start, const std::vector<uint8_t>& bytes) {
    Memory out;
    for (size_t i = 0; i < bytes.size(); ++i) out[start + static_cast<uint32_t>(i)] = bytes[i];
    return out;
}

// `bytes` with two of them changed, one in each half, so that the CRC-16 of the whole stays
// while those of both halves change. CRC-16 is linear: a change moves the whole's sum by the
// sum, from 0, of the change alone, and a byte d at p moves it by that of d followed by
// length - 1 - p zero bytes. A change in the second half that moves it as much as one in the
// first half cancels it.
std::vector<uint8_t> collidingChange(std::vector<uint8_t> bytes) {
    const size_t length = bytes.size();
    const size_t half = length / 2;
    std::unordered_map<uint16_t, std::pair<size_t, uint8_t>> second;
    for (unsigned d = 1; d < 256; ++d) {
        uint16_t moved = Crc16Table::add(0, static_cast<uint8_t>(d));
        for (size_t p = length - 1; p >= half; --p) {
            second.emplace(moved, std::make_pair(p, static_cast<uint8_t>(d)));
            moved = Crc16Table::add(moved, 0);
        }
    }
    for (size_t p = 0; p < half; ++p) {
        for (unsigned d = 1; d < 256; ++d) {
            uint16_t moved = Crc16Table::add(0, static_cast<uint8_t>(d));
            for (size_t zeros = length - 1 - p; zeros > 0; --zeros)
                moved = Crc16Table::add(moved, 0);
            const auto found = second.find(moved);
            if (found == second.end()) continue;
            bytes[p] ^= static_cast<uint8_t>(d);
            bytes[found->second.first] ^= found->second.second;
            return bytes;
        }
    }
    return bytes;  // none: the caller's checks fail
}

// What the target holds of one entry of the image before the write.
enum class Held {
    Same,       // the image's bytes
    Blank,      // nothing (erased)
    OneByte,    // the image's bytes but one
    Collision,  // the image's bytes but two, with the image's CRC-16 over the whole entry
};

struct Row {
    const char* name;
    bool shifted;                // the image starts half a segment past a boundary
    std::vector<Held> held;      // per entry
    std::set<unsigned> erased;   // target segments erased, counted from the base
    std::set<unsigned> written;  // entries written
};

const Row ROWS[] = {
    {"identical image", false, {Held::Same, Held::Same, Held::Same}, {}, {}},
    {"blank target", false, {Held::Blank, Held::Blank, Held::Blank}, {}, {0, 1, 2}},
    {"one changed byte", false, {Held::Same, Held::OneByte, Held::Same}, {1}, {1}},
    {"whole-range CRC collides", false, {Held::Same, Held::Same, Held::Collision}, {2}, {2}},
    // The image grew: its new last segment is written without an erase.
    {"changed and blank", false, {Held::Same, Held::OneByte, Held::Blank}, {1}, {1, 2}},
    // Entry 1 spans target segments 1 and 2; their erases take parts of entries 0 and 2 too.
    {"unaligned image", true, {Held::Same, Held::OneByte, Held::Same}, {1, 2}, {0, 1, 2}},
};

struct Setup {
    const FamilyCase* family;
    Mode mode;
    SimLink link;
};

std::string nameOf(const ::testing::TestParamInfo<Setup>& info) {
    return std::string(info.param.family->sim) + "Bit" +
           (info.param.mode == Mode::Script ? "Script" : "CommandLine") +
           (info.param.link == SimLink::Usb ? "Usb" : "Uart");
}

std::vector<Json> events(const TempDir& dir) {
    std::vector<Json> out;
    std::istringstream lines(dir.read("events.jsonl"));
    for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
    return out;
}

class ChangedSegments : public ::testing::TestWithParam<Setup> {};

TEST_P(ChangedSegments, OnlyWhatTheTargetDoesNotHoldIsErasedAndWritten) {
    const FamilyCase& family = *GetParam().family;
    const Mode mode = GetParam().mode;
    const bool usb = GetParam().link == SimLink::Usb;
    const uint32_t seg = family.segment;
    bool strict = false;  // every other row: the whole-run check takes the word and the value
    for (const Row& row : ROWS) {
        strict = !strict;
        SCOPED_TRACE(std::string(row.name) + (strict ? ", strict" : ""));
        TempDir dir;
        const uint32_t start = family.base + (row.shifted ? seg / 2 : 0);
        const Memory image = pattern(start, ENTRIES * seg, 5);
        Memory held;
        for (unsigned e = 0; e < ENTRIES; ++e) {
            const Memory entry = slice(image, start + e * seg, seg);
            std::vector<uint8_t> bytes = bytesOf(entry);
            switch (row.held[e]) {
                case Held::Same:
                    break;
                case Held::Blank:
                    continue;
                case Held::OneByte:
                    bytes[seg / 3] ^= 0xA5;
                    break;
                case Held::Collision: {
                    const std::vector<uint8_t> theImage = bytes;
                    bytes = collidingChange(bytes);
                    const auto crcOf = [](const std::vector<uint8_t>& b, size_t from, size_t n) {
                        return Crc16Table::of(b.data() + from, n);
                    };
                    ASSERT_EQ(Crc16::of(bytes), Crc16::of(theImage));
                    ASSERT_NE(crcOf(bytes, 0, seg / 2), crcOf(theImage, 0, seg / 2));
                    ASSERT_NE(crcOf(bytes, seg / 2, seg / 2), crcOf(theImage, seg / 2, seg / 2));
                    break;
                }
            }
            held = merged(held, placed(start + e * seg, bytes));
        }
        std::vector<std::string> simArgs = {"--save", dir.file("saved.hex")};
        if (!held.empty()) {
            dir.write("held.hex", makeHex(held));
            simArgs.insert(simArgs.end(), {"--load", dir.file("held.hex")});
        }
        SimTarget sim(family.sim, simArgs, GetParam().link);

        std::vector<std::string> environment = {
            "TRELVO_SETTLE_MS=0", "TRELVO_EVENTS=" + dir.file("events.jsonl"),
            std::string("TRELVO_STRICT=") + (strict ? "1" : "0")};
        if (usb) {
            for (const std::string& entry : sim.hidEnvironment()) environment.push_back(entry);
        }
        RunResult run;
        if (mode == Mode::Script) {
            dir.write("app.hex", makeHex(image));
            const std::string connection =
                usb ? "MODE " + std::string(family.word) + " USB\n" : modeLine(sim, family.word);
            run = runIn(dir,
                        {dir.write("s.txt", connection + family.password +
                                                "\nRX_DATA_BLOCK_CHANGED app.hex\n")},
                        environment);
        } else {
            // A text image here: its last entry is one of no bytes, neither skipped nor written.
            dir.write("app.txt", makeTxt(image));
            const std::string link = usb ? "USB" : "[UART,115200," + sim.link() + "]";
            run = runIn(dir,
                        {"-g", "-n", family.word, "-i", link, "-b", "-e", "ERASE_CHANGED", "-w",
                         "app.txt", "-v"},
                        environment);
        }
        const ScriptOutput out = toOutput(run);
        EXPECT_EQ(run.exitStatus, 0) << out.text;
        const unsigned written = static_cast<unsigned>(row.written.size());
        const unsigned erased = static_cast<unsigned>(row.erased.size());
        const unsigned skipped = ENTRIES - written;
        const uint64_t sent = uint64_t{written} * seg;
        EXPECT_EQ(
            countLine(out, "\t" + std::to_string(skipped) + " segments skipped, " +
                               std::to_string(erased) + " erased, " + std::to_string(written) +
                               " written; " + std::to_string(sent) + " bytes sent"),
            1)
            << out.text;
        if (mode == Mode::Cli) {
            EXPECT_EQ(countLine(out, "\tVerification memory status is success!"), 1) << out.text;
        }
        sim.stop();

        // On the line: exactly these erases, and blocks that carry exactly these entries, once.
        std::set<uint32_t> erases;
        Ranges blocks;
        uint64_t blockBytes = 0;
        for (const Packet& p : packets(sim, family.addressBytes)) {
            if (p.code == family.erase) {
                EXPECT_TRUE(erases.insert(p.address).second) << "erased twice";
            }
            if (p.code == family.dataBlock) {
                blocks.push_back({p.address, p.address + p.dataBytes});
                blockBytes += p.dataBytes;
            }
        }
        std::set<uint32_t> wantErases;
        for (unsigned s : row.erased) wantErases.insert(family.base + s * seg);
        Ranges wantBlocks;
        for (unsigned e : row.written)
            wantBlocks.push_back({start + e * seg, start + (e + 1) * seg});
        EXPECT_EQ(erases, wantErases);
        EXPECT_EQ(joined(blocks), joined(wantBlocks));
        EXPECT_EQ(blockBytes, sent);
        EXPECT_TRUE(holdsExactly(parseHex(dir.read("saved.hex")), image));

        // The events: the step's three counts, and progress over the bytes sent only.
        const std::vector<Json> all = events(dir);
        const Json* end = nullptr;
        for (const Json& e : all) {
            if (e.at("event") == "step_end" && e.at("command") == "RX_DATA_BLOCK_CHANGED") end = &e;
        }
        ASSERT_NE(end, nullptr);
        const Json* progress = nullptr;  // the step's last
        for (const Json& e : all) {
            if (e.at("event") == "progress" && e.at("index") == end->at("index")) progress = &e;
        }
        EXPECT_EQ(end->at("ok"), true);
        EXPECT_EQ(end->at("skipped"), skipped);
        EXPECT_EQ(end->at("erased"), erased);
        EXPECT_EQ(end->at("written"), written);
        EXPECT_EQ(end->at("bytes"), sent);
        if (sent == 0) {
            EXPECT_EQ(progress, nullptr);
        } else {
            ASSERT_NE(progress, nullptr);
            EXPECT_EQ(progress->at("done"), sent);
            EXPECT_EQ(progress->at("total"), sent);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FamiliesModesLinks, ChangedSegments,
                         ::testing::Values(Setup{&BITS16, Mode::Script, SimLink::Pty},
                                           Setup{&BITS16, Mode::Cli, SimLink::Pty},
                                           Setup{&BITS32, Mode::Script, SimLink::Pty},
                                           Setup{&BITS32, Mode::Cli, SimLink::Pty},
                                           Setup{&BITS16, Mode::Script, SimLink::Usb},
                                           Setup{&BITS16, Mode::Cli, SimLink::Usb}),
                         nameOf);

// A check or a block refused: an error, no summary, and only what was done counted (entries
// written only when the target took them whole).
TEST(ChangedSegmentsFailure, ARefusalIsNoSuccessAndCountsOnlyWhatWasDone) {
    const struct {
        const char* fault;
        const char* message;
        int skipped, erased, written;
    } cases[] = {
        {"cmd=0x10#4:status=0x01", "\t[ERROR_MESSAGE]Flash write check failed!", 1, 2, 1},
        {"cmd=0x16#2:badcrc", nullptr, 0, 0, 0},  // the second CRC check
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        TempDir dir;
        const uint32_t seg = BITS16.segment;
        const Memory image = pattern(BITS16.base, ENTRIES * seg, 6);
        Memory held = image;
        held[BITS16.base + 7] ^= 0x10;            // entry 0: blocks 1 and 2
        held[BITS16.base + 2 * seg + 7] ^= 0x10;  // entry 2: blocks 3 and 4
        dir.write("app.hex", makeHex(image));
        dir.write("held.hex", makeHex(held));
        SimTarget sim("16", {"--load", dir.file("held.hex"), "--fault", c.fault});
        const RunResult run = runIn(
            dir, {dir.write("s.txt", modeLine(sim) + "RX_PASSWORD\nRX_DATA_BLOCK_CHANGED app.hex\n")},
            {"TRELVO_SETTLE_MS=0", "TRELVO_EVENTS=" + dir.file("events.jsonl")});
        const ScriptOutput out = toOutput(run);
        EXPECT_EQ(run.exitStatus, 1) << out.text;
        if (c.message != nullptr) {
            EXPECT_EQ(countLine(out, c.message), 1) << out.text;
        }
        EXPECT_EQ(out.text.find("segments skipped"), std::string::npos) << out.text;
        const Json* end = nullptr;
        const std::vector<Json> all = events(dir);
        for (const Json& e : all) {
            if (e.at("event") == "step_end" && e.at("command") == "RX_DATA_BLOCK_CHANGED") end = &e;
        }
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(end->at("ok"), false);
        EXPECT_EQ(end->value("skipped", -1), c.skipped);
        EXPECT_EQ(end->value("erased", -1), c.erased);
        EXPECT_EQ(end->value("written", -1), c.written);
        sim.stop();
        int erases = 0;
        for (const Packet& p : packets(sim, BITS16.addressBytes)) erases += p.code == BITS16.erase;
        EXPECT_EQ(erases, c.erased);
    }
}

// Every format the program reads: the write's own reading of the file gives the bytes the
// checks were made for, so the changed segment is written and nothing is refused as changed.
TEST(ChangedSegmentsFormats, EveryFormatWritesTheChangedSegmentOnly) {
    tool_images::Folder folder;
    const uint32_t seg = BITS16.segment;
    const Memory low = pattern(0x4400, 3 * seg, 8);
    const Memory high = pattern(0x8000, seg, 9);  // blank on the target
    const Memory image = merged(low, high);
    Memory held = low;
    held[0x4600 + 40] ^= 0x01;
    folder.write("held.hex", makeHex(held));
    const tool_images::Picture picture = {{0x4400, bytesOf(low)}, {0x8000, bytesOf(high)}};
    const std::string hex = folder.write("app.hex", tool_images::intelHex(picture));
    folder.write("app.txt", makeTxt(image));
    std::vector<std::string> files = {"app.hex", "app.txt"};
    std::string missing;
    if (tool_images::toolFound("srec_cat")) {
        for (const char* name : {"app.S28", "app.s37"}) {
            const std::string said = tool_images::srecCat(
                hex, folder.file(name), {},
                {"-motorola", "-address-length=" + std::string(name[5] == '2' ? "3" : "4")});
            if (said.empty()) files.push_back(name);
            else ADD_FAILURE() << said;
        }
    } else {
        missing += " srec_cat";
    }
    const auto& styles = tool_images::elfStyles();
    for (const auto& [style, name] : {std::make_pair(0, "app.elf"), std::make_pair(3, "app.out")}) {
        const std::string tool = tool_images::missingTool(styles[style]);
        if (!tool.empty()) {
            missing += " " + tool;
            continue;
        }
        // The high run first in the file.
        const std::string said =
            tool_images::linkElf(folder, name, {picture[1], picture[0]}, styles[style]);
        if (said.empty()) files.push_back(name);
        else ADD_FAILURE() << said;
    }
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        SimTarget sim("16",
                      {"--load", folder.file("held.hex"), "--save", folder.file("saved.hex")});
        const std::string script =
            modeLine(sim) + "RX_PASSWORD\nRX_DATA_BLOCK_CHANGED " + file + "\n";
        const RunResult run =
            runTrelvo({folder.write("s.txt", script)}, "", 180, {"TRELVO_SETTLE_MS=0"});
        const ScriptOutput out = toOutput(run);
        EXPECT_EQ(run.exitStatus, 0) << out.text;
        EXPECT_EQ(countLine(out, "\t2 segments skipped, 1 erased, 2 written; 1024 bytes sent"), 1)
            << out.text;
        sim.stop();
        EXPECT_TRUE(holdsExactly(parseHex(folder.read("saved.hex")), image));
    }
    if (!missing.empty()) GTEST_SKIP() << "not installed:" << missing;
}

const char* const NO_SEGMENT_ERASE =
    "\t[ERROR_MESSAGE]Erase segment is not applicable for FRAM devices!";

// Refused by the whole-run check of a strict run before anything is sent; without it, refused
// at the line, after the unlock and before any CRC check, erase or block.
TEST(ChangedSegmentsRefused, ByTheFamilyTheImageOrAMissingImage) {
    struct Case {
        const char* name;
        Mode mode;
        const char* family;             // MODE line's and -n's
        const char* image;              // app.hex's text
        std::vector<std::string> args;  // command-line mode, after the connection
        const char* message;
    };
    const std::string image = makeHex(pattern(0x4400, 0x400, 3));
    const std::string badSum = ":10440000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00\n:00000001FF\n";
    const char* const needsWrite =
        "\t[ERROR_MESSAGE]-e ERASE_CHANGED writes the segments of -w's image that differ: give "
        "it with -w IMAGE!";
    const char* const sumMessage = "\t[ERROR_MESSAGE]Invalid check sum on the hex line!";
    const std::vector<std::string> changed = {"-b", "-e", "ERASE_CHANGED", "-w", "app.hex"};
    const Case cases[] = {
        {"FRAM family", Mode::Script, "Fram", image.c_str(), {}, NO_SEGMENT_ERASE},
        {"FRAM family", Mode::Cli, "Fram", image.c_str(), changed, NO_SEGMENT_ERASE},
        {"bad checksum", Mode::Script, "2xx", badSum.c_str(), {}, sumMessage},
        {"bad checksum", Mode::Cli, "Flash", badSum.c_str(), changed, sumMessage},
        {"no -w", Mode::Cli, "Flash", image.c_str(), {"-b", "-e", "ERASE_CHANGED"}, needsWrite},
    };
    for (const Case& c : cases) {
        for (bool strict : {true, false}) {
            // Without the check, a FRAM family's command-line write goes on whole (tested below).
            if (!strict && c.mode == Mode::Cli && std::string(c.family) == "Fram") continue;
            SCOPED_TRACE(std::string(c.name) +
                         (c.mode == Mode::Script ? ", script" : ", command line") +
                         (strict ? ", strict" : ""));
            TempDir dir;
            dir.write("app.hex", c.image);
            SimTarget sim("16", {"--memory", std::string(c.family) == "Fram" ? "fram" : "flash"});
            const std::vector<std::string> environment = {
                "TRELVO_SETTLE_MS=0", std::string("TRELVO_STRICT=") + (strict ? "1" : "0")};
            RunResult run;
            if (c.mode == Mode::Script) {
                run =
                    runIn(dir,
                          {dir.write("s.txt", modeLine(sim, c.family) +
                                                  "RX_PASSWORD\nRX_DATA_BLOCK_CHANGED app.hex\n")},
                          environment);
            } else {
                std::vector<std::string> args = {"-g", "-n", c.family, "-i",
                                                 "[UART,115200," + sim.link() + "]"};
                args.insert(args.end(), c.args.begin(), c.args.end());
                run = runIn(dir, args, environment);
            }
            const ScriptOutput out = toOutput(run);
            EXPECT_EQ(run.exitStatus, 1) << out.text;
            EXPECT_EQ(countLine(out, c.message), 1) << out.text;
            sim.stop();
            std::vector<uint8_t> codes;
            for (const Packet& p : packets(sim, 3)) codes.push_back(p.code);
            EXPECT_EQ(codes, strict ? std::vector<uint8_t>{} : std::vector<uint8_t>{PASSWORD});
        }
    }
}

// On a FRAM family -e ERASE_CHANGED is refused at the line and the image written whole, as with
// no erase: every block, although the target holds all but one byte of it.
TEST(ChangedSegmentsRefused, AFramFamilysCommandLineWriteIsWhole) {
    TempDir dir;
    const Memory image = pattern(0x4400, 0x600, 4);
    Memory held = image;
    held[0x4700] ^= 0x01;
    dir.write("app.hex", makeHex(image));
    dir.write("held.hex", makeHex(held));
    SimTarget sim("16", {"--memory", "fram", "--load", dir.file("held.hex"), "--save",
                         dir.file("saved.hex")});
    const RunResult run = runIn(dir,
                                {"-g", "-n", "Fram", "-i", "[UART,115200," + sim.link() + "]", "-b",
                                 "-e", "ERASE_CHANGED", "-w", "app.hex"},
                                {"TRELVO_SETTLE_MS=0"});
    const ScriptOutput out = toOutput(run);
    EXPECT_EQ(run.exitStatus, 1) << out.text;
    EXPECT_TRUE(linesInOrder(out, {NO_SEGMENT_ERASE, "RX_DATA_BLOCK app.hex"}));
    sim.stop();
    std::vector<uint8_t> codes;
    uint64_t blockBytes = 0;
    for (const Packet& p : packets(sim, 3)) {
        if (p.code == BITS16.dataBlock) blockBytes += p.dataBytes;
        else codes.push_back(p.code);
    }
    EXPECT_EQ(codes, std::vector<uint8_t>{PASSWORD});  // no CRC check, no erase of any kind
    EXPECT_EQ(blockBytes, 0x600u);
    EXPECT_TRUE(holdsExactly(parseHex(dir.read("saved.hex")), image));
}

}  // namespace
