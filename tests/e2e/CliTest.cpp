// Command-line mode against the simulated target: help and exit information, parser errors,
// the fixed order of steps, every option's value forms, erase, write, read, verify, JTAG lock.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "e2e/ImageFiles.h"
#include "e2e/ScriptRun.h"

using namespace e2e;

namespace {

// A run from `dir`; `status` is the exit status it must end with.
ScriptOutput cli(const TempDir& dir, const std::vector<std::string>& args,
                 const std::vector<std::string>& environment = {}, int status = 0) {
    const auto run = runIn(dir, args, environment);
    EXPECT_EQ(run.exitStatus, status);
    return toOutput(run);
}

constexpr int FAILED = 1;  // an error line was written
constexpr int USAGE = 2;   // the command line was refused

// Builds the value of -i, such as [UART,9600,<link>] for a rate of "9600". The rate is text
// because it is pasted in as it stands.
std::string bracketed(const SimTarget& sim, const std::string& rate = "115200") {
    return "[UART," + rate + "," + sim.link() + "]";
}

// The frames the target received, as hex text without the "frame RATE " head.
std::vector<std::string> frames(const SimTarget& sim) {
    // The search for a space starts at 6, just behind "frame ", and so finds the one after the
    // rate. In "frame 9600 80 01 00 15" that is index 10, and the text from 11 on is "80 01 00
    // 15". Entries of another kind are skipped, so indexes in the result count frames alone.
    std::vector<std::string> out;
    for (const auto& r : sim.record()) {
        if (r.rfind("frame ", 0) != 0) continue;
        out.push_back(r.substr(r.find(' ', 6) + 1));
    }
    return out;
}

// Counts the frames that begin with the prefix: rfind with position 0 can match at the very start
// and nowhere else, and each true adds 1. An empty prefix would match every frame, which is why
// the table tests below look for an empty string before they call this.
int countFrames(const SimTarget& sim, const std::string& prefix) {
    int n = 0;
    for (const auto& f : frames(sim)) n += f.rfind(prefix, 0) == 0;
    return n;
}

bool has(const ScriptOutput& out, const std::string& line) { return countLine(out, line) > 0; }

// True once the cli_log directory inside the test's own directory has an entry. It relies on cli()
// having moved the process there, since the program is given no path for its log.
bool hasLog(const TempDir& dir) { return !dir.list("cli_log").empty(); }

// CRC-16/CCITT-FALSE of `length` bytes of `memory` from `start`, as the program writes it.
std::string crcText(const Memory& memory, uint32_t start, uint32_t length) {
    uint16_t crc = 0xFFFF;
    for (uint32_t at = start; at < start + length; ++at) {
        crc ^= static_cast<uint16_t>(memory.at(at) << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", crc);
    return text;
}

const char* const HELP_FIRST = "Trelvo Command Line Parameters";
// Used just to show that a run ended before its normal start. The text has to stay equal to the
// line the program prints, because a check for absence also passes when the wording differs.
const char* const BANNER = "PC software for BSL programming";

}  // namespace

TEST(CliInfo, HelpAndExitInformationPrintOnlyThemselves) {
    SimTarget sim("16");
    const std::vector<std::vector<std::string>> helps = {
        {"-h"},
        {"--help"},
        {"--?"},
        {"-h", "-x"},
        {"--help", "-n", "Flash", "-i", bracketed(sim), "-e", "-z", "[RESET]"},
    };
    for (const auto& args : helps) {
        SCOPED_TRACE(args.front() + " +" + std::to_string(args.size() - 1));
        TempDir dir;
        const auto out = cli(dir, args);
        ASSERT_FALSE(out.lines.empty());
        EXPECT_EQ(out.lines[0], HELP_FIRST);
        EXPECT_EQ(out.lines[1], "Options:");
        EXPECT_TRUE(has(out, "  -h [ --help ]                     Display usage information"))
            << out.text;
        EXPECT_TRUE(has(out, "  -n [ --device ] [=arg(=Flash)]    Device family setting"));
        EXPECT_TRUE(has(out, "  --version                         Print the program's version"));
        // A value the option works without is shown as optional.
        for (const char* optional : {"  -b [ --bslPwd ] [=arg]            Unlock BSL",
                                     "  -p [ --pwdLockJtag ] [=arg]       Lock JTAG Password",
                                     "  -z [ --exit ] [=arg]              Exit scripter"}) {
            EXPECT_TRUE(has(out, optional)) << optional;
        }
        EXPECT_TRUE(has(out, "  -v [ --verify ] [=arg]            Verify memory (an image of "
                             "any -w format, "));
        // After the table: both modes with examples, the environment, the exit statuses.
        EXPECT_TRUE(linesInOrder(
            out, {"Usage:", "  trelvo SCRIPT.txt   run the script's lines (a name ending in txt)",
                  "Examples:", "  trelvo flash.txt", "Environment:",
                  "  TRELVO_EXIT_ZERO=1     exit 0 after error lines (not in strict mode)",
                  "Exit status:", "  0         the run ended normally and wrote no error line",
                  "  1         an error ended the run, or an error line was written"}))
            << out.text;
        for (const std::string& line : out.lines) EXPECT_LE(line.size(), 80u) << line;
        EXPECT_FALSE(has(out, BANNER));
        EXPECT_FALSE(hasLog(dir));
    }
    TempDir dir;
    const auto info = cli(dir, {"-x"});
    EXPECT_EQ(info.text,
              "Exit Specification Parameters\n"
              "Options:\n"
              "  N/A                exit the scripter without parameters\n"
              "  [SET_PC,<addr>]    Load the <addr> in 16bit Family devices\n"
              "  [SET_PC_32,<addr>] Load the <addr> in 32bit Family devices \n"
              "  [RESET]            Apply soft-reset to the device\n"
              "\n\n");
    EXPECT_FALSE(hasLog(dir));
    const auto version = cli(dir, {"--version"});
    EXPECT_EQ(version.text, "Trelvo 3.2.1\n");
    sim.stop();
    EXPECT_TRUE(frames(sim).empty());  // no port was opened
}

TEST(CliInfo, ParserErrorsGoToStandardErrorAndNothingRuns) {
    SimTarget sim("16");
    struct Case {
        std::vector<std::string> args;
        const char* description;  // the parser's own words
    };
    const Case cases[] = {
        {{"--bogus"}, "unrecognised option '--bogus'"},
        {{"-w"}, "the required argument for option '--write' is missing"},
        {{"-g", "-g"}, "option '--log' cannot be specified more than once"},
        {{"--debug=1"}, "option '--debug' does not take any arguments"},
        {{"--de"}, "option '--de' is ambiguous"},
        {{"-h", "--bogus"}, "unrecognised option '--bogus'"},
        {{"-w", "a.hex", "-w", "b.hex"}, "option '--write' cannot be specified more than once"},
        // A second occurrence where the parser supplies the implicit value itself.
        {{"-z", "-z"}, "option '--exit' cannot be specified more than once"},
        {{"-b", "-b"}, "option '--bslPwd' cannot be specified more than once"},
        {{"-e", "-e"}, "option '--erase' cannot be specified more than once"},
        {{"-v", "-v"}, "option '--verify' cannot be specified more than once"},
        {{"-p", "-p"}, "option '--pwdLockJtag' cannot be specified more than once"},
        // Words that belong to no option.
        {{"-g", "firmware.hex"}, "unexpected argument 'firmware.hex'"},
        {{"myscript"}, "unexpected argument 'myscript'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        TempDir dir;
        const auto out = cli(dir, c.args, {}, USAGE);
        ASSERT_FALSE(out.lines.empty());
        EXPECT_EQ(out.lines[0].rfind("Error in : ", 0), 0u) << out.text;
        EXPECT_NE(out.lines[0].find(c.description), std::string::npos) << out.lines[0];
        EXPECT_EQ(out.lines[1], "");
        EXPECT_EQ(out.lines[2], "Options:");
        EXPECT_FALSE(has(out, BANNER));
        EXPECT_FALSE(hasLog(dir));
    }
    // A script named without its ending is not run, and the user learns why.
    {
        TempDir dir;
        dir.write("myscript", "MASS_ERASE\n");
        const auto out = cli(dir, {"myscript"}, {}, USAGE);
        EXPECT_TRUE(has(out, "A script is recognised by the ending txt of its name: myscript"))
            << out.text;
        EXPECT_FALSE(hasLog(dir));
    }
    // All of it on standard error: standard output stays empty.
    TempDir quiet;
    ASSERT_EQ(chdir(quiet.path().c_str()), 0);
    FILE* p = popen((std::string(TRELVO_BIN) + " --bogus 2>/dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[64];
    EXPECT_EQ(fread(buf, 1, sizeof buf, p), 0u);
    pclose(p);
    sim.stop();
    EXPECT_TRUE(frames(sim).empty());
}

// Runs the same options forwards and backwards, each time against a new target, and expects the
// same printed steps, the same memory and the same frames.
TEST(CliSteps, FixedOrderWhateverTheOrderOfTheOptions) {
    const Memory image = pattern(0x4400, 0x300, 5);
    // The steps run as password, the -u step, erase, write, read, verify, exit. The blanks at the
    // ends of some lines are part of the program's output.
    const std::vector<std::string> expected = {"Log mode is turned on! ",
                                               "Verbose is turned off! ",
                                               "Device : Flash",
                                               "RX_PASSWORD ",
                                               "TOGGLE_INFO ",
                                               "MASS_ERASE",
                                               "RX_DATA_BLOCK app.hex",
                                               "TX_DATA_BLOCK 0x4400 0x10 d.txt",
                                               "MEMORY VERIFICATION",
                                               "\tVerification memory status is success!",
                                               "REBOOT_RESET "};
    std::vector<std::string> firstFrames;
    // The forward run has to come first, since it fills firstFrames for the reversed run to
    // compare with.
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed);
        TempDir dir;
        dir.write("app.hex", makeHex(image, 16));
        SimTarget sim("16", {"--save", dir.file("saved.hex")});
        // Each option is kept in one group with its value, so reversing moves them together. Those
        // given without a value are followed by another option, or by nothing, in both orders;
        // otherwise the next word could be taken as their value.
        std::vector<std::vector<std::string>> options = {
            {"-n", "Flash"},   {"-i", bracketed(sim)},          {"-b"}, {"-u"},           {"-e"},
            {"-w", "app.hex"}, {"-r", "[d.txt,0x4400,0x4410]"}, {"-v"}, {"-z", "[RESET]"}};
        if (reversed) std::reverse(options.begin(), options.end());
        std::vector<std::string> args;
        for (const auto& o : options) args.insert(args.end(), o.begin(), o.end());
        const auto out = cli(dir, args);
        EXPECT_TRUE(linesInOrder(out, expected));
        sim.stop();
        EXPECT_TRUE(holdsExactly(parseHex(dir.read("saved.hex")), image));
        // The end address of a read is not included: 0x4400 to 0x4410 gives 0x10 bytes, the last
        // at 0x440F. lower_bound(0x4410) cuts the image at the same place.
        EXPECT_EQ(parseTxt(dir.read("d.txt")), Memory(image.begin(), image.lower_bound(0x4410)));
        // Frames differ only in nothing: the same commands in the same order.
        if (reversed) {
            EXPECT_EQ(frames(sim), firstFrames);
        } else {
            firstFrames = frames(sim);
        }
    }
}

TEST(CliSteps, LogFileUnlessTheLogOptionAndQuietAndDebug) {
    SimTarget sim("16", {"--fault", "cmd=0x15:status=0x04"});
    {
        TempDir dir;
        const auto out = cli(dir, {"-n", "Flash"});  // nothing to do: no error
        ASSERT_EQ(dir.list("cli_log").size(), 1u);
        const std::string log = dir.read(dir.list("cli_log")[0]);
        // The lines before the log was opened reach the console only.
        EXPECT_EQ(log.find("Log mode is turned on! "), std::string::npos) << log;
        EXPECT_NE(log.find("/trelvo -n Flash "), std::string::npos) << log;
        EXPECT_NE(log.find("Device : Flash"), std::string::npos) << log;
    }
    {
        TempDir dir;
        const auto out =
            cli(dir, {"-g", "-q", "-d", "-n", "Flash", "-i", bracketed(sim), "-b", "-e"}, {},
                FAILED);
        EXPECT_FALSE(hasLog(dir));
        // Quiet hides the results, not the error; debug traces every exchange.
        EXPECT_FALSE(has(out, "\tBSL Password is correct!")) << out.text;
        EXPECT_TRUE(has(out, "\t[ERROR_MESSAGE]BSL is locked!")) << out.text;
    }
    {
        TempDir dir;
        const auto out =
            cli(dir, {"-g", "-d", "-n", "Flash", "-i", bracketed(sim), "-e"}, {}, FAILED);
        EXPECT_TRUE(has(out, "Verbose is turned on! "));
        EXPECT_NE(out.text.find("[80] [01] [00] [15] "), std::string::npos) << out.text;
    }
}

TEST(CliValues, ConnectionUnlockAndSpeed) {
    struct Case {
        std::vector<std::string> args;  // "LINK" and "BRACKET" stand for the target
        std::vector<std::string> lines;
        int status;
    };
    const Case cases[] = {
        {{"-n", "-i", "BRACKET", "-b"},
         {"Device : Flash", "RX_PASSWORD ", "\tBSL Password is correct!"},
         0},
        {{"-n", "2xx", "-i", "LINK", "-b"},
         {"Init communication parameters : LINK", "RX_PASSWORD ", "\tBSL Password is correct!"},
         0},
        {{"-i", "[2xx,UART,115200,LINK]", "-b", "pass.txt"},
         {"RX_PASSWORD pass.txt", "\tBSL Password is correct!"},
         0},
        {{"-n", "Flash", "-i", "ttyS0"}, {"\tWrong brackets for union of parameters!"}, FAILED},
        {{"-n", "Flash", "-i", "[UART,9600,LINK]", "-j"},
         {"CHANGE_BAUD_RATE 9600", "\tBaud rate change is successful!"},
         0},
        {{"-n", "Flash", "-i", "[UART,9600,LINK]", "-j", "fast", "-b"},
         {"\tBSL Password is correct!", "CHANGE_BAUD_RATE 115200",
          "\tBaud rate change is successful!"},
         0},
        {{"-n", "Flash", "-i", "BRACKET", "-j", "115200"},
         {"\tWrong parameters for change speed!",
          "\t-j takes FAST (115200), MEDIUM (57600) or SLOW (9600, also given without a value)."},
         FAILED},
        {{"-n", "Fram", "-i", "[I2C,100000,LINK]", "-j"},
         {"\tChange speed only applicable for UART!"},
         FAILED},
        {{"-n", "Flash", "-b"},
         {"\t[ERROR_MESSAGE]No connection to a target: give --initComm (-i) for this step!"},
         FAILED},
    };
    for (const Case& c : cases) {
        TempDir dir;
        dir.write(
            "pass.txt", "@ffe0\n" + [] {
                std::string bytes;
                for (int i = 0; i < 32; ++i) bytes += "FF ";
                return bytes;
            }() + "\nq\n");
        SimTarget sim("16");
        std::vector<std::string> args;
        auto fill = [&](std::string text) {
            for (const auto& [from, to] :
                 {std::pair<std::string, std::string>{"BRACKET", bracketed(sim)},
                  {"LINK", sim.link()}}) {
                for (size_t at; (at = text.find(from)) != std::string::npos;)
                    text.replace(at, from.size(), to);
            }
            return text;
        };
        for (const auto& a : c.args) args.push_back(fill(a));
        std::vector<std::string> lines;
        for (const auto& l : c.lines) lines.push_back(fill(l));
        SCOPED_TRACE(lines.front());
        const auto out = cli(dir, args, {}, c.status);
        EXPECT_TRUE(linesInOrder(out, lines));
    }
}

TEST(CliValues, EraseForms) {
    struct Case {
        const char* family;  // simulator family
        std::vector<std::string> args;
        std::vector<std::string> lines;
        const char* erasePrefix;  // erase frames expected (hex head), or empty
        int eraseFrames;
        int status = 0;
    };
    const std::string ERASE_VALUES =
        "\t-e takes ERASE_ALL (also given without a value), ERASE_MAIN, ERASE_SEGMENT, "
        "ERASE_CHANGED (with -w) or [ERASE_SEGMENT,ADDR].";
    const Case cases[] = {
        {"16",
         {"-n", "Flash", "-e"},
         {"MASS_ERASE", "\tMass Erase is successful!"},
         "80 01 00 15",
         1},
        {"16",
         {"-n", "Flash", "-e", "ERASE_MAIN"},
         {"MASS_ERASE", "\tMass Erase is successful!"},
         "80 01 00 15",
         1},
        {"16", {"-n", "Flash", "-e", "ERASE_SEGMENT"}, {}, "80 04 00 12", 0},
        {"16",
         {"-n", "Flash", "-e", "[ERASE_SEGMENT,0x8000-0xC000]"},
         {"ERASE_SEGMENT 0x8000", "\tErase Segment is successful!"},
         "80 04 00 12 00 80 00",
         1},
        {"32",
         {"-n", "R7xx", "-e", "[ERASE_SEGMENT,0xC000]"},
         {"ERASE_SEGMENT_32 0xC000", "\tErase Segment is successful!"},
         "80 05 00 22 00 C0 00 00",
         1},
        {"16",
         {"-n", "Flash", "-e", "[ERASE_SEGMENT]"},
         {"\tIncorrect CLI parameters for Erase command!", ERASE_VALUES},
         "",
         0,
         FAILED},
        {"16",
         {"-n", "Flash", "-e", "[MASS_ERASE,0xC000]"},
         {"\tIncorrect CLI parameters for Erase command!", ERASE_VALUES},
         "",
         0,
         FAILED},
        // A word that is none of the forms is taken for a bracketed one.
        {"16",
         {"-n", "Flash", "-e", "ERASE_EVERYTHING"},
         {"\tWrong brackets for union of parameters!", ERASE_VALUES},
         "",
         0,
         FAILED},
        {"16",
         {"-n", "Fram", "-e", "ERASE_SEGMENT"},
         {"\t[ERROR_MESSAGE]Erase segment is not applicable for FRAM devices!"},
         "80 04 00 12",
         0,
         FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        TempDir dir;
        SimTarget sim(c.family);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-g", "-i", bracketed(sim), "-b"});
        const auto out = cli(dir, args, {}, c.status);
        EXPECT_TRUE(linesInOrder(out, c.lines));
        sim.stop();
        if (*c.erasePrefix) {
            EXPECT_EQ(countFrames(sim, c.erasePrefix), c.eraseFrames);
        }
        if (c.lines.size() == 2 && c.lines[1] == ERASE_VALUES) {
            EXPECT_EQ(frames(sim).size(), 1u);  // the password only
        }
    }
}

TEST(CliValues, ReadVerifyAndExitForms) {
    const std::string EXIT_VALUES =
        "\t-z takes [SET_PC,ADDR], [SET_PC_32,ADDR] or [RESET], or no value to close the "
        "connection only.";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
        const char* framePrefix;  // a frame that must have been sent (hex head), or empty
        int status = 0;
    };
    const Case cases[] = {
        {{"-r", "[dump.txt,0x4400-0x4500]"},
         {"TX_DATA_BLOCK 0x4400 0x100 dump.txt"},
         "80 06 00 18 00 44 00 00 01"},
        {{"-r", "[dump.txt,0x4400]"},
         {"\t[ERROR_MESSAGE]Read needs [file,start,end]: [dump.txt,0x4400] gives 2 of the three!"},
         "",
         FAILED},
        // An end before the start is said as such.
        {{"-r", "[dump.txt,0x4500,0x4400]"},
         {"TX_DATA_BLOCK 0x4500 0xffffff00 dump.txt",
          "\t[ERROR_MESSAGE]The read's end 0x4400 lies before its start 0x4500: "
          "[dump.txt,0x4500,0x4400]!"},
         "",
         FAILED},
        // A dash cut the name: today's message, and how to keep it whole.
        {{"-r", "[my-dump.txt,0x4400,0x4500]"},
         {"\t[ERROR_MESSAGE]Wrong hexadecimal input:dump.txt",
          "\tA file name with a dash or comma stands in double quotes: "
          "-r '[\"my-dump.txt\",0x4400,0x4500]'."},
         "",
         FAILED},
        {{"-v"},
         {"MEMORY VERIFICATION",
          "\t[ERROR_MESSAGE]Verification without programming requires input file, or by CRC check "
          "mode!"},
         "",
         FAILED},
        {{"-v", "[0x4400-0x4410,0x1234]"},
         {"MEMORY VERIFICATION"},
         "80 06 00 16 00 44 00 10 00",
         FAILED},  // the CRC does not match
        {{"-v", "[0x4400]"},
         {"\t[ERROR_MESSAGE]Wrong parameters for verification by CRC Check!"},
         "",
         FAILED},
        {{"-z"}, {}, ""},
        {{"-z", "[SET_PC,0x4400]"}, {"SET_PC 0x4400"}, "80 04 00 17 00 44 00"},
        {{"-z", "[RESET]"}, {"REBOOT_RESET "}, "80 01 00 25"},
        {{"-z", "[SET_PC]"},
         {"SET_PC ", "\t[ERROR_MESSAGE]Missing parameter for SET_PC!"},
         "",
         FAILED},
        {{"-z", "[FOO,0x4400]"},
         {"\t[ERROR_MESSAGE]Exit value names no action (SET_PC, SET_PC_32 or RESET): [FOO,0x4400]",
          EXIT_VALUES},
         "",
         FAILED},
        {{"-z", "RESET"}, {"\tWrong brackets for union of parameters!", EXIT_VALUES}, "", FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        TempDir dir;
        SimTarget sim("16");
        std::vector<std::string> args{"-g", "-n", "Flash", "-i", bracketed(sim), "-b"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto out = cli(dir, args, {}, c.status);
        EXPECT_TRUE(linesInOrder(out, c.lines));
        sim.stop();
        if (*c.framePrefix) {
            EXPECT_EQ(countFrames(sim, c.framePrefix), 1);
        } else {
            EXPECT_EQ(frames(sim).size(), 1u);  // the password only
        }
        if (c.args[0] == "-r" && !*c.framePrefix) {
            EXPECT_FALSE(dir.exists("dump.txt"));
        }
    }
    // A range check with its expected CRC says whether it matches.
    TempDir dir;
    SimTarget sim("16");
    const auto out = cli(
        dir, {"-g", "-n", "Flash", "-i", bracketed(sim), "-b", "-v", "[0x4400-0x4410,0x1234]"}, {},
        FAILED);
    EXPECT_EQ(out.lines.back().rfind("\t[ERROR_MESSAGE]CRC check does not match; given: 0x1234", 0),
              0u)
        << out.text;
}

// Neither run asks for an erase with -e. For Flash the program adds a mass erase before the write,
// for Fram it does not; the simulated memory is chosen to match the family.
TEST(CliMemory, AutomaticMassEraseOnlyWhereFlashIsWrittenOverTheLine) {
    const Memory image = pattern(0x4400, 0x40, 7);
    for (const char* family : {"Flash", "Fram"}) {
        SCOPED_TRACE(family);
        TempDir dir;
        dir.write("app.hex", makeHex(image, 16));
        SimTarget sim("16", {"--memory", std::string(family) == "Fram" ? "fram" : "flash"});
        const auto out =
            cli(dir, {"-g", "-n", family, "-i", bracketed(sim), "-b", "-w", "app.hex"});
        EXPECT_EQ(has(out, "MASS_ERASE"), std::string(family) == "Flash") << out.text;
        EXPECT_TRUE(has(out, "RX_DATA_BLOCK app.hex"));
    }
}

TEST(CliMemory, SegmentEraseModeErasesEverySegmentAnEntryCovers) {
    TempDir dir;
    // 20-byte records pass the 512-byte segment size, so the first entry covers three
    // segments; the entry at 0x8000 one more.
    const Memory image = merged(pattern(0x4400, 0x600, 9), pattern(0x8000, 0x10, 4));
    // With 20 bytes to a record, none ends exactly at 0x4600 or 0x4800, as 512 is no multiple of
    // 20. The 0x600 bytes from 0x4400 therefore stay one entry over the segments 0x4400, 0x4600
    // and 0x4800.
    dir.write("app.hex", makeHex(image, 20));
    // Memory that is not erased: a write over it fails the target's write check.
    Memory dirty;
    // The two loops cover exactly the addresses of the image, 0x4400 to 0x49FF and 0x8000 to
    // 0x800F, so a segment left out of the erase makes the write over it fail.
    for (uint32_t a = 0x4400; a < 0x4A00; ++a) dirty[a] = 0x00;
    for (uint32_t a = 0x8000; a < 0x8010; ++a) dirty[a] = 0x00;
    dir.write("dirty.hex", makeHex(dirty, 16));
    SimTarget sim("16", {"--load", dir.file("dirty.hex"), "--save", dir.file("saved.hex")});
    const auto out = cli(dir, {"-g", "-n", "Flash", "-i", bracketed(sim), "-b", "-e",
                               "ERASE_SEGMENT", "-w", "app.hex", "-v"});
    // An entry's own address is printed without 0x, the further segments of the same entry with
    // it. The expected lines have to follow both spellings.
    EXPECT_TRUE(linesInOrder(
        out,
        {"ERASE_SEGMENT 4400", "ERASE_SEGMENT 0x4600", "ERASE_SEGMENT 0x4800", "ERASE_SEGMENT 8000",
         "RX_DATA_BLOCK app.hex", "\tVerification memory status is success!"}));
    EXPECT_FALSE(has(out, "MASS_ERASE"));
    sim.stop();
    EXPECT_EQ(countFrames(sim, "80 04 00 12"), 4);
    EXPECT_TRUE(holdsExactly(parseHex(dir.read("saved.hex")), image));
}

TEST(CliMemory, EmptyEntriesAreNeitherErasedNorVerified) {
    TempDir dir;
    // A text image that ends on a segment boundary leaves an entry of length 0 at 0x4600.
    const Memory image = pattern(0x4400, 0x200, 2);
    dir.write("app.txt", makeTxt(image));
    SimTarget sim("16");
    const auto out = cli(dir, {"-g", "-n", "Flash", "-i", bracketed(sim), "-b", "-e",
                               "ERASE_SEGMENT", "-w", "app.txt", "-v"});
    EXPECT_TRUE(linesInOrder(out, {"ERASE_SEGMENT 4400", "RX_DATA_BLOCK app.txt",
                                   "\tVerification memory status is success!"}));
    // Spelled without 0x, as the program prints an entry's own address; with the other spelling
    // this check would hold whatever happened.
    EXPECT_FALSE(has(out, "ERASE_SEGMENT 4600")) << out.text;
    sim.stop();
    EXPECT_EQ(countFrames(sim, "80 04 00 12"), 1);
    EXPECT_EQ(countFrames(sim, "80 06 00 16"), 1);  // one CRC check
}

TEST(CliMemory, VerificationFailsOnAChangedByteAndOnAFailedCrcExchange) {
    const Memory image = merged(merged(pattern(0x4400, 0x10, 1), pattern(0x5000, 0x10, 2)),
                                pattern(0x6000, 0x10, 3));
    {
        TempDir dir;
        dir.write("app.hex", makeHex(image, 16));
        Memory changed = image;
        changed[0x5004] ^= 0x01;
        dir.write("target.hex", makeHex(changed, 16));
        SimTarget sim("16", {"--load", dir.file("target.hex")});
        const auto out = cli(dir, {"-g", "-n", "Flash", "-i", bracketed(sim), "-b", "-v", "app.hex",
                                   "-z", "[RESET]"},
                             {}, FAILED);
        // The segment that failed is named, with both CRCs.
        EXPECT_TRUE(endsWithLines(
            out, {"\t[ERROR_MESSAGE]Verification memory failed!",
                  "\tThe segment at 0x5000 of 0x10 bytes: the image's CRC is " +
                      crcText(image, 0x5000, 0x10) + ", the target's " +
                      crcText(changed, 0x5000, 0x10) + "."}));
        sim.stop();
        EXPECT_EQ(countFrames(sim, "80 06 00 16"), 2);  // stops at the second segment
        EXPECT_EQ(countFrames(sim, "80 01 00 25"), 0);  // the exit step does not run
    }
    {
        // The second segment's CRC exchange is refused: that segment is not verified, whatever
        // the first one's result was.
        TempDir dir;
        dir.write("app.hex", makeHex(image, 16));
        dir.write("target.hex", makeHex(image, 16));
        SimTarget sim("16",
                      {"--load", dir.file("target.hex"), "--fault", "cmd=0x16#2:status=0x04"});
        const auto out =
            cli(dir, {"-g", "-n", "Flash", "-i", bracketed(sim), "-b", "-v", "app.hex"}, {}, FAILED);
        EXPECT_TRUE(linesInOrder(out, {"\t[ERROR_MESSAGE]BSL is locked!",
                                       "\t[ERROR_MESSAGE]Verification memory failed!",
                                       "\tThe segment at 0x5000 of 0x10 bytes: the image's CRC is " +
                                           crcText(image, 0x5000, 0x10) +
                                           "; the target gave no CRC."}));
        EXPECT_FALSE(has(out, "\tVerification memory status is success!"));
    }
}

TEST(CliJtag, LockWithAndWithoutPassword) {
    struct Case {
        const char* family;
        const char* memory;
        std::vector<std::string> extra;
        std::vector<std::string> lines;
        std::vector<std::string> sent;  // frames in order (hex heads), after the password
        int status = 0;
    };
    const Case cases[] = {
        {"Fram",
         "fram",
         {},
         {"LOCKING JTAG", "\tby implementing electronic fuse", "\tJTAG Signature is written!"},
         {"80 08 00 10 80 FF 00 55 55 55 55"}},
        {"Flash",
         "flash",
         {},
         {"LOCKING JTAG", "\tJTAG Signature is written!"},
         {"80 08 00 10 FC 17 00 55 55 55 55"}},
        {"Fram",
         "fram",
         {"-p", "[4,11,22,33,44]"},
         {"\tJTAG Signature is written!", "\tJTAG Password is written!"},
         {"80 08 00 10 80 FF 00 AA AA AA AA", "80 08 00 10 88 FF 00 11 22 33 44"}},
        {"Flash",
         "flash",
         {"-p", "[4,11,22,33,44]", "-z", "[RESET]"},
         {"\tJTAG Signature is written!",
          "\t[ERROR_MESSAGE]No JTAG lock password was given for this device; JTAG_PASSWORD is not "
          "sent!",
          "REBOOT_RESET "},
         {"80 08 00 10 FC 17 00 55 55 55 55", "80 01 00 25"},
         FAILED},
        {"Fram",
         "fram",
         {"-p", "[4,11,22,33]"},
         {"\t[ERROR_MESSAGE]Given JTAG Lock Password Length is not aligned with given password "
          "bytes!"},
         {},
         FAILED},
        {"G871x",
         "flash",
         {"-z", "[RESET]"},
         {"\t[ERROR_MESSAGE]This feature only applicable for Flash and Fram devices!",
          "REBOOT_RESET "},
         {"80 01 00 25"},
         FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.family) + " " + std::to_string(c.extra.size()));
        TempDir dir;
        SimTarget sim("16", {"--memory", c.memory, "--password-len",
                             std::string(c.family) == "G871x" ? "16" : "32"});
        std::vector<std::string> args{"-g", "-n", c.family, "-i", bracketed(sim), "-b", "-l"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto out = cli(dir, args, {}, c.status);
        EXPECT_TRUE(linesInOrder(out, c.lines));
        sim.stop();
        auto sent = frames(sim);
        ASSERT_FALSE(sent.empty());
        sent.erase(sent.begin());  // the password
        ASSERT_EQ(sent.size(), c.sent.size());
        for (size_t i = 0; i < sent.size(); ++i)
            EXPECT_EQ(sent[i].rfind(c.sent[i], 0), 0u) << sent[i];
    }
}

TEST(CliJtag, TheJtagPasswordIsMaskedInEchoLogAndTrace) {
    TempDir dir;
    SimTarget sim("16", {"--memory", "fram"});
    const auto out =
        cli(dir, {"-d", "-n", "Fram", "-i", bracketed(sim), "-b", "-l", "-p", "[4,11,22,33,44]"});
    ASSERT_EQ(dir.list("cli_log").size(), 1u);
    const std::string log = dir.read(dir.list("cli_log")[0]);
    for (const std::string& text : {out.text, log}) {
        EXPECT_EQ(text.find("11,22,33,44"), std::string::npos) << text;
        EXPECT_NE(text.find("-p ******** "), std::string::npos) << text;
        EXPECT_EQ(text.find("[11] [22] [33] [44]"), std::string::npos);
        EXPECT_EQ(text.find("[FF] [FF] [FF]"), std::string::npos);  // the default BSL password
    }
    // The password's four bytes and the frame's CRC over them.
    const std::string frame = "\t[80] [08] [00] [10] [88] [ff] [00] [**] [**] [**] [**] [**] [**] \n";
    EXPECT_NE(out.text.find(frame), std::string::npos) << out.text;
    EXPECT_NE(log.find(frame), std::string::npos) << log;
}

TEST(CliMemory, OverUsbNothingIsErasedBeforeTheFastWriteAndSpeedIsRefused) {
    TempDir dir;
    const Memory image = pattern(0x4400, 0x100, 6);
    dir.write("app.hex", makeHex(image, 16));
    SimTarget sim("16", {"--save", dir.file("saved.hex")}, SimLink::Usb);
    const auto out = cli(dir, {"-g", "-n", "Flash", "-i", "usb", "-b", "-w", "app.hex", "-v"},
                         sim.hidEnvironment());
    EXPECT_TRUE(linesInOrder(
        out, {"Init communication parameters : usb", "\tBSL Password is correct!",
              "RX_DATA_BLOCK_FAST app.hex", "\tVerification memory status is success!"}));
    EXPECT_FALSE(has(out, "MASS_ERASE"));
    const auto speed =
        cli(dir, {"-g", "-n", "Flash", "-i", "USB", "-j", "fast"}, sim.hidEnvironment(), FAILED);
    EXPECT_EQ(speed.lines.back(), "\tChange speed only applicable for UART!") << speed.text;
    sim.stop();
    EXPECT_TRUE(holdsExactly(parseHex(dir.read("saved.hex")), image));
    int fast = 0;
    for (const auto& f : frames(sim)) fast += f.rfind("3F 24 1B", 0) == 0;  // 32 data bytes each
    EXPECT_EQ(fast, 8);
}
