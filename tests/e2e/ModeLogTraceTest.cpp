// MODE lines, the log file, the verbose trace and the target's error answers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "e2e/ScriptRun.h"

using namespace e2e;

namespace {

std::vector<std::string> lineRates(const SimTarget& sim) {
    std::vector<std::string> rates;
    for (const auto& r : sim.record()) {
        if (r.rfind("line ", 0) == 0) rates.push_back(r.substr(5));
    }
    return rates;
}

}  // namespace

// The MODE line names just a family and a device, so protocol and rate both come from defaults. On
// the simulator's side the rate must first be set to one above the nominal value, 9600 + 1 = 9601,
// and to 9600 itself later.
TEST(Mode, DefaultsAndTheRateSequence) {
    SimTarget sim("16");
    TempDir dir;
    const auto out = runScript(dir, "s.txt", "MODE 2xx " + sim.link() + "\nRX_PASSWORD\n");
    EXPECT_TRUE(linesInOrder(out, {"\tProtocol is set to the default: UART",
                                   "\tBaud rate setup for UART is not given / wrong",
                                   "\tIt will be setup to the default 9600baud",
                                   "\tBSL Password is correct!"}));  // 32 bytes of default password
    sim.stop();
    const auto rates = lineRates(sim);
    const auto first = std::find(rates.begin(), rates.end(), "9601");
    ASSERT_NE(first, rates.end()) << testing::PrintToString(rates);
    // The search starts at the 9601 entry, so a 9600 recorded only before it does not count. The
    // assertion above keeps the search from starting at the end of the list when 9601 is missing.
    EXPECT_NE(std::find(first, rates.end(), "9600"), rates.end());
}

// A rate written in the line that the protocol does not take: after the specified lines, a
// warning that names it, in both run modes; nothing is refused.
TEST(Mode, ARateThatFallsBackToTheDefaultIsWarnedOf) {
    const std::string warning =
        "\tWarning: 115201 is not a UART rate (9600, 19200, 38400, 57600, 115200); the line runs "
        "at the default 9600baud.";
    {
        // A line without any rate keeps the specified default and its two lines alone.
        SimTarget sim("16");
        TempDir dir;
        const auto out = runScript(dir, "s.txt", "MODE 2xx " + sim.link() + "\nRX_PASSWORD\n");
        EXPECT_EQ(out.text.find("Warning"), std::string::npos) << out.text;
    }
    TempDir dir;
    // Both passes ask for the same unsupported rate, once through a script and once through
    // command line options, and must print the same lines. Each pass gets a fresh simulator,
    // because a target holds to the rate it was first spoken to.
    for (bool cli : {false, true}) {
        SCOPED_TRACE(cli ? "command line" : "script");
        SimTarget sim("16");
        RunResult run;
        if (cli) {
            ASSERT_EQ(chdir(dir.path().c_str()), 0);
            run = runTrelvo({"-g", "-n", "2xx", "-i", "[UART,115201," + sim.link() + "]", "-b"});
        } else {
            run = runTrelvo({dir.write("s.txt", "MODE 2xx UART 115201 " + sim.link() +
                                                    "\nRX_PASSWORD\n")});
        }
        // The fallback is only a warning: the run still ends with status 0, and the password line
        // further down shows that the connection worked at the default rate.
        EXPECT_EQ(run.exitStatus, 0);
        const auto out = toOutput(run);
        EXPECT_TRUE(linesInOrder(out, {"\tBaud rate setup for UART is not given / wrong",
                                       "\tIt will be setup to the default 9600baud", warning,
                                       "\tBSL Password is correct!"}));
    }
}

// The 32-bit family must not go through the step of one above the rate that the 16-bit tests look
// for, so 38400 + 1 = 38401 may not appear at all. Instead, a frame holding the single byte FF
// must arrive at 38400.
TEST(Mode, ThirtyTwoBitFamilySetsItsRateTwiceAndProbes) {
    SimTarget sim("32");
    TempDir dir;
    const auto out =
        runScript(dir, "s.txt", "MODE R7xx UART 38400 " + sim.link() + "\nRX_PASSWORD_32\n");
    EXPECT_TRUE(
        linesInOrder(out, {"Initialization of BSL T32 succeed!", "\tBSL Password is correct!"}));
    sim.stop();
    const auto rates = lineRates(sim);
    EXPECT_EQ(std::count(rates.begin(), rates.end(), "38401"), 0) << testing::PrintToString(rates);
    bool probe = false;
    // The comparison binds tighter than |=, so the flag becomes true at the first matching record
    // and stays true whatever follows.
    for (const auto& r : sim.record()) probe |= r == "frame 38400 FF";
    EXPECT_TRUE(probe);
}

// No simulator is started, since every line here must be refused before a device is needed.
// Several lines have more than one thing missing, and the expected message shows which check comes
// first: "MODE G871x USB" names no device either, yet the protocol is what gets reported, and
// "MODE 2xx CRYPTO UART" fails on CRYPTO before the missing device.
TEST(Mode, ErrorsInTheirOrder) {
    const std::string familyWords =
        "\tThe family is one of the words R7xx, QV32R7xx, QV16G871x, G871x, 871x_family, QV16H2xx, "
        "2xx, 3xx, QV16H3xx, Flash, Fram, KNxx, QV16KNxx, Crypto.";
    const std::string comPort =
        "\tThe MODE line takes the serial device by a /dev/tty... name, such as /dev/ttyUSB0; give "
        "any other name of it (/dev/serial/by-id/...) as TRELVO_DEVICE=PATH.";
    // One refused MODE line with the end of the output it must cause. Near misses are included on
    // purpose: "G871x_" is not a family word, and "/dev/tt" is one letter short of the "/dev/tty"
    // a device name needs.
    struct Case {
        const char* line;
        const char* message;
        std::string detail;  // the line after the message, "" for none; then where it stood
    } cases[] = {
        {"MODE UART 9600 /dev/ttyS0", "\t\tFamily of the target device is not identified!",
         familyWords},
        {"MODE CRYPTO2 G871x_ UART", "\t\tFamily of the target device is not identified!",
         familyWords},
        {"MODE G871x USB",
         "\t\tThe communication protocol chosen is not available for the chosen Family!", ""},
        {"MODE Fram USB CRYPTO",
         "\t\tThe communication protocol chosen is not available for the chosen Family!", ""},
        {"MODE 2xx CRYPTO UART",
         "\t[ERROR_MESSAGE]CryptoBSL is not applicable except for FRAM devices!", ""},
        {"MODE CRYPTO 2xx UART",
         "\t[ERROR_MESSAGE]CryptoBSL is not applicable except for FRAM devices!", ""},
        {"MODE 2xx UART 9600", "\t\tPlease define the COM PORT!", comPort},
        {"MODE 2xx UART 9600 /dev/serial0", "\t\tPlease define the COM PORT!", comPort},
        {"MODE 2xx UART 9600 /dev/tt", "\t\tPlease define the COM PORT!", comPort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir dir;
        const auto out = runScript(dir, "s.txt", std::string(c.line) + "\nMASS_ERASE\n", 1);
        std::vector<std::string> tail = {c.message};
        // The tail has three lines with a detail and two without. An empty string must not be
        // pushed, since it would demand a blank line between the message and the place.
        if (!c.detail.empty()) tail.push_back(c.detail);
        tail.push_back("\tat line 1: " + std::string(c.line));
        EXPECT_TRUE(endsWithLines(out, tail));
    }
}

TEST(Mode, UsbIsAcceptedForFlashWithoutADevice) {
    TempDir dir;
    const auto out = runScript(dir, "s.txt", "MODE Flash USB\n", 1);
    // The combination passes MODE and reaches the HID transport, which finds no device here.
    EXPECT_EQ(out.text.find("Please define the COM PORT"), std::string::npos) << out.text;
    // Without a USB bus the library may already fail to start.
    ASSERT_GE(out.lines.size(), 2u);
    // Counted back from the end, this is the last line but one: the message, with the script
    // position after it. The size check above keeps the index inside the vector.
    const std::string& message = out.lines.end()[-2];
    EXPECT_TRUE(message == "\tUnable to open the HID device" || message == "\tHID init failed")
        << out.text;
    EXPECT_EQ(out.lines.back(), "\tat line 1: MODE Flash USB");
    EXPECT_EQ(out.text.find("not available for the chosen Family"), std::string::npos);
}

// One script with three MODE lines, each to its own simulator. The first puts the rate after the
// device, the second gives two rates, and the third uses Crypto itself as the family word, so
// token order and the choice between repeated rates are both exercised.
TEST(Mode, CryptoSharedRateAndDeviceCase) {
    // A target expects the rate it was first spoken to, so each MODE gets its own.
    SimTarget crypto("16", {"--memory", "fram"});
    SimTarget shared("16");
    SimTarget cryptoWord("16", {"--memory", "fram"});
    TempDir dir;
    // Crypto loader on a FRAM family; the last rate token wins (an I2C clock on UART);
    // a later MODE closes the connection and opens the next.
    const auto out = runScript(dir, "s.txt",
                               "MODE QV16KNxx UART CRYPTO " + crypto.link() +
                                   " 115200\nRX_PASSWORD\n"
                                   "MODE 2xx UART 9600 100000 " +
                                   shared.link() +
                                   "\nMASS_ERASE\n"
                                   "MODE Crypto UART 57600 " +
                                   cryptoWord.link() + "\nMASS_ERASE\n");
    // One result for each MODE block, in script order: the password from the first, an erase from
    // each of the other two.
    EXPECT_TRUE(linesInOrder(out, {"\tBSL Password is correct!", "\tMass Erase is successful!",
                                   "\tMass Erase is successful!"}))
        << out.text;
    shared.stop();
    cryptoWord.stop();
    const auto sharedRates = lineRates(shared);
    // 100001 is 100000 + 1, so the rate written last gets the same two-step setting as an ordinary
    // one, and the 9600 before it is not what the line ends up using.
    EXPECT_NE(std::find(sharedRates.begin(), sharedRates.end(), "100001"), sharedRates.end())
        << testing::PrintToString(sharedRates);
    EXPECT_NE(std::find(sharedRates.begin(), sharedRates.end(), "100000"), sharedRates.end());
    const auto cryptoRates = lineRates(cryptoWord);
    EXPECT_NE(std::find(cryptoRates.begin(), cryptoRates.end(), "57601"), cryptoRates.end());

    // The upper-case path names no existing device, so the run must fail. How it fails is the
    // point: an error from open means the name passed the MODE check, whereas a case-sensitive
    // check would have asked for the COM PORT instead.
    std::string upper = crypto.link();
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const auto shouted = runScript(dir, "t.txt", "MODE 2xx UART 9600 " + upper + "\n", 1);
    // The device test ignores case; the path is used exactly as written.
    ASSERT_GE(shouted.lines.size(), 2u);
    EXPECT_EQ(shouted.lines.end()[-2], "\topen: No such file or directory: " + upper)
        << shouted.text;
}

// The wrong checksum 0x1 is deliberate: it puts an error message into the log and makes the run
// end with status 1. The simulator serves both passes, and the erase before the check leaves the
// same memory contents each time, so the calculated value is the same too.
TEST(LogFile, HoldsTheBannerEveryLineAndEveryResult) {
    SimTarget sim("16");
    for (const std::string name : {"flash.txt", "FLASH.TXT"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const auto out = runScript(
            dir, name,
            "LOG\n" + modeLine(sim) + "RX_PASSWORD\nMASS_ERASE\nCRC_CHECK 0x4400 0x10 0x1\n", 1);
        // Only a lower-case ".txt" is dropped from the script's name when the log is named:
        // flash.txt gives "flash_", while FLASH.TXT keeps its ending and gives "FLASH.TXT_".
        const std::string stem = name == "flash.txt" ? "flash_" : "FLASH.TXT_";
        const auto logs = dir.list(stem);
        ASSERT_EQ(logs.size(), 1u) << out.text;
        EXPECT_TRUE(
            std::regex_match(logs[0], std::regex(stem + R"(\d{4}[A-Z][a-z]{2}\d{2}_\d{6}\.log)")))
            << logs[0];
        const std::string log = dir.read(logs[0]);
        const std::string hyphens(57, '-');
        // The version is written out in this pattern, so it has to change along with the
        // program's. The closing slash requires the script to be logged by its absolute path.
        EXPECT_TRUE(std::regex_search(
            log, std::regex("^" + hyphens +
                            "\nTrelvo 3\\.2\\.1\nPC software for BSL programming\n"
                            R"(\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2})"
                            "\n" +
                            hyphens + "\nInput file script is : /")))
            << log;
        const std::string after =
            modeLine(sim) +
            "RX_PASSWORD\n\tBSL Password is correct!\nMASS_ERASE\n"
            "\tMass Erase is successful!\nCRC_CHECK 0x4400 0x10 0x1\n"
            "\t[ERROR_MESSAGE]CRC check does not match; given: 0x1 calculated from BSL: 0x6a4b\n\n";
        // Without this check a log shorter than the expected text would make the unsigned
        // subtraction below wrap around, and substr would throw instead of giving a readable
        // failure.
        ASSERT_GE(log.size(), after.size());
        EXPECT_EQ(log.substr(log.size() - after.size()), after);
        // The log opens because of the LOG line, so that line itself is not echoed into it.
        EXPECT_EQ(log.find("\nLOG\n"), std::string::npos);
    }
}

TEST(LogFile, LogAfterModeIsRefused) {
    SimTarget sim("16");
    TempDir dir;
    const auto out = runScript(dir, "s.txt", modeLine(sim) + "LOG\nMASS_ERASE\n", 1);
    EXPECT_TRUE(endsWithLines(
        out, {"\tCommand is not available for selected Family",
              "\tLOG is only valid before the first MODE line: it opens the log for the whole run.",
              "\tat line 2: LOG"}));
    // A refused LOG must leave no file behind. The script s.txt does not begin with "s_", so it
    // cannot be mistaken for a log.
    EXPECT_TRUE(dir.list("s_").empty());
}

TEST(Verbose, TraceFormatAndMaskedSecrets) {
    SimTarget sim("16");
    TempDir dir;
    const auto out =
        runScript(dir, "s.txt",
                  "LOG\n" + modeLine(sim) +
                      "VERBOSE\nRX_PASSWORD\nMASS_ERASE\nTX_DATA_BLOCK 0x4400 0xB d.txt\n");
    // The password frame has 38 items: 4 shown, 32 password bytes and 2 CRC bytes, broken after
    // each 16th as 4 + 12, 16 and 6. The length 0x21 is 33, the command byte 0x11 plus the 32
    // password bytes.
    std::string password = "\t[80] [21] [00] [11] ";
    for (int i = 0; i < 12; ++i) password += "[**] ";
    password += "\n\t";
    for (int i = 0; i < 16; ++i) password += "[**] ";
    password += "\n\t";
    for (int i = 0; i < 6; ++i) password += "[**] ";  // the last two: the frame's CRC
    password += "\n";
    EXPECT_NE(out.text.find(password), std::string::npos) << out.text;
    // Square brackets mark bytes sent and angle brackets bytes received. An erased block read back
    // may rightly show <ff>, so only the sent form is ruled out.
    EXPECT_EQ(out.text.find("[ff]"), std::string::npos);
    EXPECT_NE(out.text.find("MASS_ERASE\n\t[80] [01] [00] [15] [64] [a3] \n"
                            "\t<80> <02> <00> <3b> <00> <60> <c4> \n\tMass Erase is successful!\n"),
              std::string::npos)
        << out.text;
    // A 17-byte answer: 16 items, then a line with the 17th.
    const std::regex seventeen(R"(\t(<[0-9a-f]{2}> ){16}\n\t<[0-9a-f]{2}> \n)");
    // The 17 bytes come from reading 0xB = 11 bytes: one header byte, two for the length, one for
    // the answer's kind, the 11 data bytes and two for the CRC.
    EXPECT_TRUE(std::regex_search(out.text, seventeen)) << out.text;
    const std::string log = dir.read(dir.list("s_").at(0));
    EXPECT_NE(log.find(password), std::string::npos);
    EXPECT_EQ(log.find("[ff]"), std::string::npos);
}

TEST(Verbose, NoByteComputedFromASecretIsShown) {
    struct Case {
        const char* family;
        const char* line;
        std::vector<const char*> shown;  // the frame's items before the first secret byte
        int hidden;                      // secret bytes and the CRC-16 behind them
        int status;                      // 1: the target refuses it, an error line
    };
    // The shown length bytes, low byte first, agree with the hidden counts: 03 00 is the command
    // plus 2 password bytes, 11 00 is 17, the command plus four 4-byte words, and 01 01 is 257,
    // the command plus 256 bytes.
    const Case cases[] = {
        // Two password bytes: the CRC alone would leave one candidate in 65,536.
        {"2xx", "RX_PASSWORD pw.txt", {"80", "03", "00", "11"}, 2 + 2, 1},
        {"R7xx", "FACTORY_RESET 1 2 3 4", {"80", "11", "00", "30"}, 16 + 2, 1},
        {"R7xx", "RX_PASSWORD_32", {"80", "01", "01", "21"}, 256 + 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const bool wide = std::string(c.family) == "R7xx";
        SimTarget sim(wide ? "32" : "16");
        TempDir dir;
        dir.write("pw.txt", "@0\nA5 5A\nq\n");
        const auto out = runScript(dir, "s.txt",
                                   "LOG\n" + modeLine(sim, c.family) + "VERBOSE\n" + c.line + "\n",
                                   c.status);
        std::string trace = "\t";
        int items = 0;
        // Rebuilds the expected trace the way the program lays it out, starting a new tabbed line
        // right after each 16th item even if no item follows. The factory reset has 4 + 18 = 22
        // items, so it fills one line and puts 6 on the next.
        const auto item = [&](const std::string& text) {
            trace += "[" + text + "] ";
            if (++items % 16 == 0) trace += "\n\t";
        };
        for (const char* shown : c.shown) item(shown);
        for (int i = 0; i < c.hidden; ++i) item("**");
        trace += "\n";
        const std::string log = dir.read(dir.list("s_").at(0));
        for (const std::string& text : {out.text, log}) {
            // The leading newline ties the match to the start of a line, and the newline that ends
            // the trace fails it if even one further item, such as a CRC byte, were printed.
            EXPECT_NE(text.find("\n" + trace), std::string::npos) << text;
        }
    }
}

TEST(Verbose, SixteenItemsEndWithALoneTab) {
    SimTarget sim("32");
    TempDir dir;
    const auto out =
        runScript(dir, "s.txt",
                  modeLine(sim, "R7xx") + "VERBOSE\nTX_BSL_VERSION_32\nFACTORY_RESET 1 2 3 4\n",
                  1);  // the target refuses the words
    const std::regex sixteen(R"(\t(<[0-9a-f]{2}> ){16}\n\t\n)");
    EXPECT_TRUE(std::regex_search(out.text, sixteen)) << out.text;
    // The factory reset words are masked like a password.
    EXPECT_NE(out.text.find("\t[80] [11] [00] [30] [**] [**]"), std::string::npos) << out.text;
    // Unmasked, the words 1 and 2 would be sent low byte first as 01 00 00 00 and 02 00 00 00;
    // this looks for the start of that sequence.
    EXPECT_EQ(out.text.find("[01] [00] [00] [00] [02]"), std::string::npos);
}

// One kind of simulated failure and what the user must read. The fault text is appended to the
// simulator's --fault option and also becomes the test's name. When next is null, nothing may
// stand between the message and the echo of the next command.
struct TargetFault {
    const char* fault;
    const char* message;
    const char* next = nullptr;  // the line after the message, when one says more
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TargetFault. Without it, failures would show the parameter as raw bytes.
void PrintTo(const TargetFault& fault, std::ostream* os) { *os << fault.fault; }

class TargetErrors : public ::testing::TestWithParam<TargetFault> {};

// Each error answer is reported and the script goes on with its next line.
TEST_P(TargetErrors, AreReportedAndTheScriptGoesOn) {
    const auto& c = GetParam();
    // 0x15 is the command byte of MASS_ERASE, and #1 limits the fault to its first use, so the
    // second erase in the script gets a normal answer. The run still ends with status 1 because
    // one line failed.
    SimTarget sim("16", {"--fault", std::string("cmd=0x15#1:") + c.fault});
    TempDir dir;
    const auto out = runScript(dir, "s.txt", modeLine(sim) + "MASS_ERASE\nMASS_ERASE\n", 1);
    EXPECT_TRUE(
        linesInOrder(out, {"MASS_ERASE", c.message, "MASS_ERASE", "\tMass Erase is successful!"}));
    const auto at = std::find(out.lines.begin(), out.lines.end(), c.message);
    ASSERT_NE(at, out.lines.end());
    if (c.next != nullptr) {
        EXPECT_EQ(at[1], c.next);
    } else {
        EXPECT_EQ(at[1], "MASS_ERASE");  // a byte came: the message says it all
    }
    // Exactly one success line: the failed erase must not report success besides its error.
    EXPECT_EQ(countLine(out, "\tMass Erase is successful!"), 1);
}

// The ack faults replace the acknowledge byte, the status faults the code inside the answer, and
// the last ones damage or withhold the answer. 0x42 and status 0x09 stand for values without a
// message of their own. 0x42 shares its message with "noack", but since a byte did arrive, the
// timeout hint must be absent.
INSTANTIATE_TEST_SUITE_P(
    Faults, TargetErrors,
    ::testing::Values(
        TargetFault{"noack", "\t[ACK_ERROR_MESSAGE]Unknown ACK value!",
                    "\tNothing came from the target within 1000 ms: check the device, the line "
                    "rate, and that the target runs its loader."},
        TargetFault{"ack=0x51", "\t[ACK_ERROR_MESSAGE]Header incorrect!"},
        TargetFault{"ack=0x52", "\t[ACK_ERROR_MESSAGE]Checksum incorrect!"},
        TargetFault{"ack=0x53", "\t[ACK_ERROR_MESSAGE]Packet size is Zero!"},
        TargetFault{"ack=0x54", "\t[ACK_ERROR_MESSAGE]Packet Size exceeds maximum buffer size!"},
        TargetFault{"ack=0x55", "\t[ACK_ERROR_MESSAGE]Unknown Error!"},
        TargetFault{"ack=0x56", "\t[ACK_ERROR_MESSAGE]Unknown Baud Rate!"},
        TargetFault{"ack=0x42", "\t[ACK_ERROR_MESSAGE]Unknown ACK value!"},
        TargetFault{"status=0x01", "\t[ERROR_MESSAGE]Flash write check failed!"},
        TargetFault{"status=0x02", "\t[ERROR_MESSAGE]Flash fail bit set!"},
        TargetFault{"status=0x03", "\t[ERROR_MESSAGE]Voltage changed during Programming!"},
        TargetFault{"status=0x04", "\t[ERROR_MESSAGE]BSL is locked!"},
        TargetFault{"status=0x05", "\t[ERROR_MESSAGE]BSL Password is error!"},
        TargetFault{"status=0x06", "\t[ERROR_MESSAGE]Writing is forbidden!"},
        TargetFault{"status=0x07", "\t[ERROR_MESSAGE]Unknown Command!"},
        TargetFault{"status=0x09", "\t[ERROR_MESSAGE]Unknown status value 0x09 in the answer!"},
        TargetFault{"drop", "\t[ERROR_MESSAGE]No answer from the target!"},
        TargetFault{"badcrc",
                    "\t[ERROR_MESSAGE]Checksum of the answer from the target is incorrect!"},
        TargetFault{"garbage", "\t[ERROR_MESSAGE]No answer from the target!"},
        TargetFault{"short", "\t[ERROR_MESSAGE]No answer from the target!"},
        TargetFault{"longlen",
                    "\t[ERROR_MESSAGE]Answer from the target is longer than its buffer!"}),
    [](const ::testing::TestParamInfo<TargetFault>& info) {
        std::string name = info.param.fault;
        for (char& ch : name) {
            // GoogleTest accepts only letters, digits and underscores in these names, so
            // "ack=0x51" becomes "ack_0x51". Names must also stay unique, so two faults may not
            // differ in punctuation alone. The cast is needed because isalnum is undefined for
            // negative char values.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });
