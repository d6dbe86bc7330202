// A production station's runs: every input read before anything is sent, unit data written
// and checked, one journal line per run.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "e2e/ImageFiles.h"
#include "e2e/ScriptRun.h"

using namespace e2e;
using Json = nlohmann::json;

namespace {

// Runs trelvo against a simulated target and checks both sides: what the program prints, returns
// and writes to its event and journal files, and what the simulator recorded or saved. The strict
// runs with bad input must end with no frame recorded, while default runs of such scripts must
// reach the target first. Later tests follow unit data from the environment into the target's
// memory and into the journal. A simulator keeps its memory and its record from one run to the
// next, so tests with several runs on one target depend on their order.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Counts the record's lines that start with "frame "; its other lines, such as answers, are left
// out. The count grows over all runs on the same simulator, so a test that has already sent
// something must take the number first and compare with it.
int frameCount(const SimTarget& sim) {
    int n = 0;
    for (const auto& line : sim.record()) n += line.rfind("frame ", 0) == 0;
    return n;
}

// A trailing newline adds no entry, but an empty or half-written line makes Json::parse throw,
// which fails the test. Empty text gives an empty vector, so callers check the size before they
// use front(), back() or an index.
std::vector<Json> jsonLines(const std::string& text) {
    std::vector<Json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
}

// 64 bytes from 0x4400 to 0x443F, the range that the scripts read and check with "0x4400 0x40".
// The values wrap at 256: byte 37 is 259, stored as 3. None of them is 0xFF, so an erased cell
// can't pass for a written one.
const Memory IMAGE = [] {
    Memory m;
    for (uint32_t i = 0; i < 0x40; ++i) m[0x4400 + i] = static_cast<uint8_t>(i * 7);
    return m;
}();

}  // namespace

// A strict run reads every input first: a bad file on a late line ends it before anything is
// sent, with the message the line itself would give, as class "input".
TEST(Preflight, ABadInputOnALateLineEndsAStrictRunWithNothingSent) {
    struct Case {
        const char* name;
        const char* lastLine;  // the line that names the bad input
        const char* file;      // written as the bad input ("" for none)
        const char* content;
        const char* message;
    };
    // The hex record's bytes 02 44 00 00 01 02 add up to 0x49, so its checksum would have to be
    // B7, not 00. The S1 record's add up to 0x4C and would need B3. The two text files lack their
    // closing q line. Content is a C string that ends at its first zero byte, so the binary case
    // uses 01 02.
    const Case cases[] = {
        {"missing image", "RX_DATA_BLOCK missing.hex", "", "",
         "File is not available/accessed by other program..."},
        {"bad checksum", "RX_DATA_BLOCK bad.hex", "bad.hex", ":02440000010200\n:00000001FF\n",
         "Invalid check sum on the hex line!"},
        {"image cut short", "RX_DATA_BLOCK cut.txt", "cut.txt", "@4400\n01 02\n", "ends without"},
        {"password file", "RX_PASSWORD pw.txt", "pw.txt", "@ffe0\nFF FF\n", "ends without"},
        {"custom command", "CUSTOM_COMMAND cmd.hex", "", "",
         "File type is not valid for Custom Command!"},
        {"wrong ending", "RX_DATA_BLOCK app.bin2", "", "", "File type is not valid for Trelvo!"},
        {"binary without address", "RX_DATA_BLOCK fw.bin", "fw.bin", "\x01\x02",
         "give its load address as name.bin@ADDR"},
        {"S-record checksum", "RX_DATA_BLOCK app.s19", "app.s19", "S1054400010200\nS9030000FC\n",
         "app.s19"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // A new simulator for each case, so its frame count starts at zero and needs no earlier
        // number to compare with.
        SimTarget sim("16");
        dir.write("app.hex", makeHex(IMAGE));
        if (*c.file) dir.write(c.file, c.content);
        // The lines before the last one are good. Were the files read only when their line is
        // reached, the password, the erase and the first image would already have been sent.
        const std::string script = dir.write(
            "job.txt",
            modeLine(sim) + "RX_PASSWORD\nMASS_ERASE\nRX_DATA_BLOCK app.hex\n" + c.lastLine + "\n");
        const std::string events = dir.file("events.jsonl");
        const RunResult run =
            runTrelvo({script}, "", 120, {"TRELVO_STRICT=1", "TRELVO_EVENTS=" + events});
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_TRUE(contains(plain(run.output), c.message)) << plain(run.output);
        EXPECT_EQ(frameCount(sim), 0) << "nothing reaches the target";
        const auto stream = jsonLines(dir.read("events.jsonl"));
        // back() on an empty vector is undefined, so the test stops here if no event was written.
        // The closing run_end event is expected even though no script line was executed.
        ASSERT_FALSE(stream.empty());
        EXPECT_EQ(stream.back().at("event"), "run_end");
        EXPECT_EQ(stream.back().at("class"), "input");
    }
}

// What an earlier line writes is read by a later one; default mode keeps going line by line.
TEST(Preflight, ADumpReadBackLaterPassesAndDefaultModeRunsLineByLine) {
    TempDir dir;
    SimTarget sim("16");
    dir.write("app.hex", makeHex(IMAGE));
    // copy.txt does not exist when the script is checked; the TX_DATA_BLOCK line creates it. The
    // check has to know that an earlier line writes it, or it would refuse a script that works.
    // The second erase makes sure that the final CRC is taken over data that came from the dump.
    const std::string readBack =
        dir.write("readback.txt", modeLine(sim) +
                                      "RX_PASSWORD\nMASS_ERASE\nRX_DATA_BLOCK app.hex\n"
                                      "TX_DATA_BLOCK 0x4400 0x40 copy.txt\nMASS_ERASE\n"
                                      "RX_DATA_BLOCK copy.txt\nCRC_CHECK 0x4400 0x40\n");
    const RunResult strict = runTrelvo({readBack}, "", 120, {"TRELVO_STRICT=1"});
    EXPECT_EQ(strict.exitStatus, 0) << plain(strict.output);
    EXPECT_EQ(parseTxt(dir.read("copy.txt")), IMAGE);
    // In a gang run the dump carries the device's name, and the later line still finds it.
    const std::string tag = sim.link().substr(sim.link().rfind('/') + 1);
    // TRELVO_DEVICE names the same target, and the dump is then called copy_ and the last part of
    // the link's path, with .txt after it. The RX_DATA_BLOCK line still says copy.txt and must be
    // led to the renamed file, both in the check and in the run.
    const RunResult gang =
        runTrelvo({readBack}, "", 120, {"TRELVO_STRICT=1", "TRELVO_DEVICE=" + sim.link()});
    EXPECT_EQ(gang.exitStatus, 0) << plain(gang.output);
    EXPECT_TRUE(
        contains(plain(gang.output), "Read Txt File  : " + dir.file("copy_" + tag + ".txt")));
    EXPECT_EQ(parseTxt(dir.read("copy_" + tag + ".txt")), IMAGE);

    const std::string late =
        dir.write("late.txt", modeLine(sim) + "RX_PASSWORD\nRX_DATA_BLOCK missing.hex\n");
    // The strict and the gang run have already left frames in this simulator's record, so only a
    // rise above this number shows that the default run sent something.
    const int before = frameCount(sim);
    const RunResult lenient = runTrelvo({late});
    EXPECT_EQ(lenient.exitStatus, 1);
    EXPECT_TRUE(contains(plain(lenient.output), "BSL Password is correct!"));
    EXPECT_GT(frameCount(sim), before) << "the lines before the missing file were sent";
}

// The whole script is checked the way each line would be checked when it runs: nothing is sent
// while any line is wrong, and every wrong line is told with where it stands.
TEST(Preflight, EveryProblemOfAStrictScriptIsToldBeforeAnythingIsSent) {
    TempDir dir;
    SimTarget sim("16");
    dir.write("app.hex", makeHex(IMAGE));
    const std::string script = dir.write(
        "job.txt", modeLine(sim) +                                   // line 1
                       "  // an indented comment is a comment\n"     // 2
                       "RX_PASSWORD\nMASS_ERASE\n"                  // 3, 4
                       "RX_DATABLOCK app.hex\n"                      // 5: no such word
                       "CRC_CHECK 0x4400 0x40 0xddf9 extra\n"        // 6: a fourth token
                       "TX_BSL_VERSION_32\n"                         // 7: not the family's
                       "RX_UNIT_DATA\n"                              // 8: no unit data
                       "DELAY 1s\n"                                  // 9: not a number
                       "LOG\n"                                       // 10: after MODE
                       "TX_DATA_BLOCK 0x4400 0x10000 d.txt\n"        // 11: too long
                       "RX_DATA_BLOCK missing.hex\n"                 // 12: no such file
                       "MODE 2xx UART 115201 " + sim.link() + "\n"   // 13: no UART rate
                       "MODE Flsh UART 9600 " + sim.link() + "\n");  // 14: no family
    const std::string events = dir.file("events.jsonl");
    const RunResult run =
        runTrelvo({script}, "", 120, {"TRELVO_STRICT=1", "TRELVO_EVENTS=" + events});
    EXPECT_EQ(run.exitStatus, 1);
    const ScriptOutput out = toOutput(run);
    // Other lines may stand between the expected ones, but the problems must come in the order of
    // the script. A check that stopped at the first bad line would fail at the second message.
    EXPECT_TRUE(linesInOrder(
        out, {"\tCommand is invalid!", "\tat line 5: RX_DATABLOCK app.hex",
              "\t[ERROR_MESSAGE]CRC_CHECK takes at most three parameters (address, length, "
              "expected CRC): 4 given!",
              "\tat line 6: CRC_CHECK 0x4400 0x40 0xddf9 extra",
              "\tCommand is not available for selected Family", "\tat line 7: TX_BSL_VERSION_32",
              "\t[ERROR_MESSAGE]RX_UNIT_DATA: this run has no unit data; give it as "
              "TRELVO_UNIT_DATA=ADDR:HEX[,ADDR:HEX...]!",
              "\tat line 8: RX_UNIT_DATA", "\t[ERROR_MESSAGE]Wrong decimal parameters : 1s",
              "\tat line 9: DELAY 1s", "\tCommand is not available for selected Family",
              "\tLOG is only valid before the first MODE line: it opens the log for the whole run.",
              "\tat line 10: LOG", "\t[ERROR_MESSAGE]Maximum number of bytes to be read is 0xFFFF!",
              "\tat line 11: TX_DATA_BLOCK 0x4400 0x10000 d.txt",
              "\tFile is not available/accessed by other program...",
              "\tCannot read " + dir.file("missing.hex") + ": No such file or directory",
              "\tat line 12: RX_DATA_BLOCK missing.hex",
              "\t[ERROR_MESSAGE]MODE: 115201 is not a UART rate; the line would run at the default "
              "9600baud!",
              "\tat line 13: MODE 2xx UART 115201 " + sim.link(),
              "\t\tFamily of the target device is not identified!"}));
    EXPECT_TRUE(endsWithLines(out, {"\tat line 14: MODE Flsh UART 9600 " + sim.link()}));
    EXPECT_EQ(countLine(out, "\tat line 2:   // an indented comment is a comment"), 0);
    EXPECT_EQ(frameCount(sim), 0) << "nothing reaches the target";
    // Executed lines are echoed, so the password line would show up here if the script had been
    // started after the check.
    EXPECT_EQ(countLine(out, "RX_PASSWORD"), 0) << "the run ends at its first line";
    const auto stream = jsonLines(dir.read("events.jsonl"));
    ASSERT_FALSE(stream.empty());
    EXPECT_EQ(stream.back().at("event"), "run_end");
    EXPECT_EQ(stream.back().at("class"), "input");
    EXPECT_EQ(stream.back().at("first_error"), "Command is invalid!");

    // Default mode runs line by line as specified: the target is reached before line 5.
    const RunResult lenient = runTrelvo({script});
    EXPECT_EQ(lenient.exitStatus, 1);
    EXPECT_TRUE(contains(plain(lenient.output), "\tMass Erase is successful!"));
    EXPECT_TRUE(contains(plain(lenient.output), "\tCommand is invalid!\n\tat line 5: "));
}

// The same for a command line: every option's value, before the connection is opened.
TEST(Preflight, EveryProblemOfAStrictCommandLineIsToldBeforeConnecting) {
    TempDir dir;
    SimTarget sim("16");
    dir.write("app.hex", makeHex(IMAGE));
    const std::string link = "[UART,115200," + sim.link() + "]";
    // Five options are wrong at once: -e, -j, -r, the lock password and -z. The messages are not
    // expected in the order typed: the one for -j comes before the one for -e, although -e stands
    // first on the command line.
    const RunResult run =
        runIn(dir, {"-n", "2xx", "-i", link, "-b", "-e", "ERASE_EVERYTHING", "-j", "115200", "-r",
                    "[d.txt,0x4500,0x4400]", "-l", "-p", "[2,AA,55]", "-z", "[REBOOT]"},
              {"TRELVO_STRICT=1"});
    EXPECT_EQ(run.exitStatus, 1);
    const ScriptOutput out = toOutput(run);
    EXPECT_TRUE(linesInOrder(
        out,
        {"\tWrong parameters for change speed!",
         "\t-j takes FAST (115200), MEDIUM (57600) or SLOW (9600, also given without a value).",
         "\tWrong brackets for union of parameters!",
         "\t-e takes ERASE_ALL (also given without a value), ERASE_MAIN, ERASE_SEGMENT, "
         "ERASE_CHANGED (with -w) or [ERASE_SEGMENT,ADDR].",
         "\t[ERROR_MESSAGE]The read's end 0x4400 lies before its start 0x4500: "
         "[d.txt,0x4500,0x4400]!",
         // A password only a Fram target takes: the lock would be sent without it.
         "\t[ERROR_MESSAGE]No JTAG lock password was given for this device; JTAG_PASSWORD is not "
         "sent!",
         "\t[ERROR_MESSAGE]Exit value names no action (SET_PC, SET_PC_32 or RESET): [REBOOT]",
         "\t-z takes [SET_PC,ADDR], [SET_PC_32,ADDR] or [RESET], or no value to close the "
         "connection only."}));
    // countLine compares whole lines, so the blank after the word is part of what is looked for.
    EXPECT_EQ(countLine(out, "RX_PASSWORD "), 0);
    EXPECT_EQ(frameCount(sim), 0);
}

TEST(Preflight, AStrictCommandLineChecksItsFilesBeforeConnecting) {
    TempDir dir;
    SimTarget sim("16");
    dir.write("app.hex", makeHex(IMAGE));
    const std::string link = "[UART,115200," + sim.link() + "]";
    // Each row names one file that was never written: the image for -w, the file for -v, or the
    // password file for -b. In the second row the image is good, so a valid first file must not be
    // enough to start sending.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-n", "2xx", "-i", link, "-b", "-w", dir.file("none.hex")},
         "File is not available/accessed by other program..."},
        {{"-n", "2xx", "-i", link, "-b", "-w", dir.file("app.hex"), "-v", dir.file("v.hex")},
         "File is not available/accessed by other program..."},
        {{"-n", "2xx", "-i", link, "-b", dir.file("pw.hex"), "-e"},
         "File is not available/accessed by other program..."},
    };
    for (const auto& c : cases) {
        const RunResult run = runIn(dir, c.args, {"TRELVO_STRICT=1"});
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_TRUE(contains(plain(run.output), c.message)) << plain(run.output);
        // All three runs share one simulator, so this zero covers the earlier rows too.
        EXPECT_EQ(frameCount(sim), 0);
    }
}

// RX_UNIT_DATA writes each run of bytes and checks it by CRC, on both families.
TEST(UnitData, EachRunIsWrittenAndCheckedOnBothFamilies) {
    for (const char* family : {"16", "32"}) {
        SCOPED_TRACE(family);
        TempDir dir;
        // The simulator's family must fit both the MODE name and the password command: 2xx with
        // RX_PASSWORD, or R7xx with RX_PASSWORD_32. With --save the target's memory can be
        // compared at the end.
        SimTarget sim(family, {"--save", dir.file("saved.hex")});
        const bool wide = std::string(family) == "32";
        const std::string password = wide ? "RX_PASSWORD_32\n" : "RX_PASSWORD\n";
        const std::string script =
            dir.write("unit.txt", modeLine(sim, wide ? "R7xx" : "2xx") + password +
                                      "MASS_ERASE\nRX_UNIT_DATA\n");
        // Two runs of bytes, separated by a comma. The prefix may be 0x or 0X and the digits lower
        // case, while the output shows them in upper case. The bytes keep the order in which they
        // are written: e8030000 goes to 0x1800 as E8 03 00 00 and is not turned round as a number
        // would be.
        const RunResult run = runTrelvo(
            {script}, "", 120,
            {"TRELVO_STRICT=1", "TRELVO_UNIT_DATA=0x1800:e8030000,0X1810:0102030405060708090a"});
        EXPECT_EQ(run.exitStatus, 0) << plain(run.output);
        const std::string out = plain(run.output);
        EXPECT_TRUE(contains(out, "Unit data at 0x1800: E8 03 00 00")) << out;
        EXPECT_TRUE(contains(out, "Unit data at 0x1810: 01 02 03 04 05 06 07 08 09 0A")) << out;
        // The simulator is stopped before its saved file is read, so the file is not looked at
        // while the target is still running.
        sim.stop();
        Memory expected{{0x1800, 0xE8}, {0x1801, 0x03}, {0x1802, 0x00}, {0x1803, 0x00}};
        for (uint32_t i = 0; i < 10; ++i) expected[0x1810 + i] = static_cast<uint8_t>(i + 1);
        // The maps must be equal, so a byte in the gap from 0x1804 to 0x180F, or after 0x1819,
        // fails the test just as a wrong value does.
        EXPECT_EQ(parseHex(dir.read("saved.hex")), expected);
    }
}

TEST(UnitData, WithoutOrWithBadUnitDataNothingIsWritten) {
    TempDir dir;
    SimTarget sim("16");
    const std::string script = dir.write("unit.txt", modeLine(sim) + "RX_PASSWORD\nRX_UNIT_DATA\n");
    // RX_UNIT_DATA without any data is a fault of the script, found by the strict check, and gives
    // 1. A malformed setting, as in the loop below, gives 2.
    const RunResult none = runTrelvo({script}, "", 120, {"TRELVO_STRICT=1"});
    EXPECT_EQ(none.exitStatus, 1);
    EXPECT_TRUE(contains(plain(none.output),
                         "[ERROR_MESSAGE]RX_UNIT_DATA: this run has no unit "
                         "data"));
    const int before = frameCount(sim);
    // In order: no colon, an odd number of digits, digits that are not hex, no bytes, an empty
    // item after the comma, an address of nine digits, which does not fit 32 bits, and two bytes
    // at 0xFFFFFFFF, of which the second would lie past the last address.
    for (const char* bad : {"1800", "0x1800:e803000", "0x1800:zz", "1800:", "0x1800:00,",
                            "123456789:00", "0xFFFFFFFF:0000"}) {
        SCOPED_TRACE(bad);
        // These runs are not strict: the setting is refused in default mode as well, before the
        // script's password line is sent.
        const RunResult run =
            runTrelvo({script}, "", 120, {std::string("TRELVO_UNIT_DATA=") + bad});
        EXPECT_EQ(run.exitStatus, 2);
        EXPECT_TRUE(contains(plain(run.output), "[ERROR_MESSAGE]TRELVO_UNIT_DATA must be"));
    }
    EXPECT_EQ(frameCount(sim), before) << "a bad setting sends nothing";
    // A flash cell cannot be set back to 1: the target refuses, and the line says so.
    const std::string twice =
        dir.write("twice.txt", modeLine(sim) + "RX_PASSWORD\nMASS_ERASE\nRX_UNIT_DATA\n");
    // Writes 00 at 1800, which also shows that the address may come without 0x. The next run
    // depends on this, hence the ASSERT: it uses the script without MASS_ERASE, so the cell still
    // holds 00 when ff is to be written over it.
    ASSERT_EQ(runTrelvo({twice}, "", 120, {"TRELVO_UNIT_DATA=1800:00"}).exitStatus, 0);
    const RunResult refused =
        runTrelvo({script}, "", 120, {"TRELVO_STRICT=1", "TRELVO_UNIT_DATA=1800:ff"});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_FALSE(contains(plain(refused.output), "CRC check match!"));
}

// One whole JSON line per run, the images with their digests and the result.
TEST(Journal, EveryRunAppendsItsLine) {
    TempDir dir;
    SimTarget sim("16");
    dir.write("app.hex", makeHex(IMAGE));
    const std::string good =
        dir.write("good.txt", modeLine(sim) +
                                  "RX_PASSWORD\nMASS_ERASE\nRX_DATA_BLOCK app.hex\n"
                                  "RX_UNIT_DATA\n");
    const std::string bad = dir.write(
        "bad.txt", modeLine(sim) + "RX_PASSWORD\nMASS_ERASE\nCRC_CHECK 0x4400 0x10 0x1234\n");
    // Both runs name the same journal, so the second must add its line and leave the first as it
    // was.
    const std::string journal = "TRELVO_JOURNAL=" + dir.file("units.jsonl");
    EXPECT_EQ(runTrelvo({good}, "", 120,
                        {journal, "TRELVO_UNIT_DATA=0x1800:2a00",
                         "TRELVO_EVENTS=" + dir.file("events.jsonl")})
                  .exitStatus,
              0);
    // The unit data also stands in the first event of the stream, spelled as it was given.
    EXPECT_EQ(jsonLines(dir.read("events.jsonl")).front().at("unit_data"), "0x1800:2a00");
    EXPECT_EQ(runTrelvo({bad}, "", 120, {journal, "TRELVO_STRICT=1"}).exitStatus, 1);
    const auto lines = jsonLines(dir.read("units.jsonl"));
    // A fatal check, because the two lines are reached by index below.
    ASSERT_EQ(lines.size(), 2u);
    const Json& first = lines[0];
    EXPECT_EQ(first.at("device"), sim.link());
    // "device" is the link as the script names it; "resolved" is the terminal that the link leads
    // to.
    EXPECT_EQ(first.at("resolved").get<std::string>().rfind("/dev/pts/", 0), 0u);
    EXPECT_EQ(first.at("script"), good);
    ASSERT_EQ(first.at("images").size(), 1u);
    EXPECT_EQ(first.at("images")[0].at("file"), dir.file("app.hex"));
    // A SHA-256 digest has 32 bytes, written as 64 hex digits. Only the length is checked, not the
    // value.
    EXPECT_EQ(first.at("images")[0].at("sha256").get<std::string>().size(), 64u);
    EXPECT_EQ(first.at("unit_data"), "0x1800:2a00");
    EXPECT_TRUE(first.at("serial").is_null());
    EXPECT_EQ(first.at("result"), "programmed");
    EXPECT_TRUE(first.at("first_error").is_null());
    EXPECT_GT(first.at("seconds").get<double>(), 0.0);
    EXPECT_TRUE(contains(first.at("time").get<std::string>(), "T"));
    // The failed CRC_CHECK puts the run in class "verify", where the strict input checks above
    // give "input". No unit data was set for this run, so the field is there but null.
    const Json& second = lines[1];
    EXPECT_EQ(second.at("result"), "failed");
    EXPECT_EQ(second.at("class"), "verify");
    EXPECT_TRUE(second.at("unit_data").is_null());

    // A journal that cannot be written is not a finished unit.
    const RunResult lost = runTrelvo({good}, "", 120,
                                     {"TRELVO_STRICT=1", "TRELVO_UNIT_DATA=0x1800:2a00",
                                      "TRELVO_JOURNAL=" + dir.file("no-such-folder/units.jsonl")});
    // The script is the one that succeeded above, and its MASS_ERASE lets the same unit data be
    // written again. Only the journal's folder, which does not exist, can turn the status into 1.
    EXPECT_EQ(lost.exitStatus, 1);
    EXPECT_TRUE(contains(plain(lost.output), "[ERROR_MESSAGE]Writing the journal"));
}
