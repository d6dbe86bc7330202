#include "core/CommandLineMode.h"

#include <sys/stat.h>

#include <boost/program_options.hpp>
#include <chrono>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/CommandRunner.h"
#include "core/Interpreter.h"
#include "core/RunCheck.h"
#include "core/RunEvents.h"
#include "stream/ScripterStream.h"
#include "util/DetailedError.h"
#include "util/TextEscape.h"
#include "util/Util.h"

namespace {

constexpr uint32_t FRAM_UNLOCK_SETTLE_MS = 2000;  // a FRAM target needs it after unlocking

const char* const NO_JTAG_PASSWORD_GIVEN =
    "[ERROR_MESSAGE]No JTAG lock password was given for this device; JTAG_PASSWORD is not sent!";
const char* const VERIFY_CRYPTO =
    "[ERROR_MESSAGE]Verification memory for Crypto BSL is not applicable!";
const char* const VERIFY_NEEDS_INPUT =
    "[ERROR_MESSAGE]Verification without programming requires input file, or by CRC check mode!";

// The write command of the family and protocol: the tests in this order.
Command writeCommandOf(const ModeParams& mode) {
    if (mode.family == Family::R7xx) return Command::RX_DATA_BLOCK_32;
    if (mode.family == Family::Crypto) return Command::RX_SECURE_DATA_BLOCK;
    if (mode.protocol == Protocol::Usb) return Command::RX_DATA_BLOCK_FAST;
    return Command::RX_DATA_BLOCK;
}

namespace po = boost::program_options;

// The parser checks a second occurrence only where it did not supply the value itself, and
// keeps words that belong to no option: both would run something the user did not ask for.
void refuseRepeatsAndStrays(const po::parsed_options& parsed) {
    std::set<std::string> seen;
    for (const po::option& option : parsed.options) {
        if (option.position_key >= 0 || option.string_key.empty()) {
            const std::string word =
                option.original_tokens.empty() ? std::string() : option.original_tokens[0];
            throw po::error("unexpected argument '" + word + "': every value follows its option");
        }
        if (!seen.insert(option.string_key).second) {
            po::multiple_occurrences repeated;  // in the parser's own words
            repeated.add_context(option.string_key,
                                 option.original_tokens.empty() ? "" : option.original_tokens[0],
                                 parsed.m_options_prefix);
            throw repeated;
        }
    }
}

bool isRegularFile(const char* path) {
    struct stat info {};
    return ::stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

// The lines after a refused option value: what the option takes.
const char* const ERASE_VALUES =
    "-e takes ERASE_ALL (also given without a value), ERASE_MAIN, ERASE_SEGMENT or "
    "[ERASE_SEGMENT,ADDR].";
const char* const SPEED_VALUES =
    "-j takes FAST (115200), MEDIUM (57600) or SLOW (9600, also given without a value).";
const char* const EXIT_VALUES =
    "-z takes [SET_PC,ADDR], [SET_PC_32,ADDR] or [RESET], or no value to close the connection "
    "only.";
const char* const READ_CUT_NAME =
    "A file name with a dash or comma stands in double quotes: -r '[\"my-dump.txt\",0x4400,"
    "0x4500]'.";

// The error that `work` throws, with `detail` after it.
template <typename Work>
auto withDetail(const std::string& detail, Work work) -> decltype(work()) {
    try {
        return work();
    } catch (const std::exception& error) {
        std::vector<std::string> details = DetailedError::detailsOf(error);
        details.push_back(detail);
        throw DetailedError(error.what(), details);
    }
}

}  // namespace

CommandLineMode::CommandLineMode(Interpreter& interpreter)
    : in(interpreter),
      util(*interpreter.util),
      stream(*interpreter.stream),
      mode(interpreter.modeParams),
      current(interpreter.currentCommand) {}

bool CommandLineMode::run(int argc, char** argv) {
    po::options_description options("Options");
    // clang-format off
    options.add_options()
        ("help,h", "Display usage information")
        ("?", "Display usage information")
        ("exitInfo,x", "Exit specification")
        ("device,n", po::value<std::string>()->implicit_value("Flash"), "Device family setting")
        ("log,g", "Logging mode")
        ("quiet,q", "Quiet mode")
        ("debug,d", "Debug/Verbose mode")
        ("initComm,i", po::value<std::string>(), "Communication port and protocol initialization")
        ("bslPwd,b", po::value<std::string>()->implicit_value("")->value_name("[=arg]"),
         "Unlock BSL")
        ("speed,j", po::value<std::string>()->implicit_value("Slow"), "Speed setting")
        ("unlockInfo,u", "Unlock information memory")
        ("erase,e", po::value<std::string>()->implicit_value("ERASE_ALL"), "Erase memory")
        ("write,w", po::value<std::string>(),
         "Write memory from an image: .hex .txt .s19 .s28 .s37 .srec .mot .elf .out, "
         "or name.bin@ADDR")
        ("read,r", po::value<std::string>(), "Read memory")
        ("verify,v", po::value<std::string>()->implicit_value("")->value_name("[=arg]"),
         "Verify memory (an image of any -w format, or [start,end,crc])")
        ("lockJtag,l", "Lock JTAG")
        ("pwdLockJtag,p", po::value<std::string>()->implicit_value("")->value_name("[=arg]"),
         "Lock JTAG Password")
        ("exit,z", po::value<std::string>()->implicit_value("")->value_name("[=arg]"),
         "Exit scripter")
        ("version", "Print the program's version");
    // clang-format on

    po::variables_map vm;
    try {
        const po::parsed_options parsed = po::parse_command_line(argc, argv, options);
        refuseRepeatsAndStrays(parsed);
        po::store(parsed, vm);
    } catch (const po::error& error) {
        // The words quoted are the user's: no control in them reaches the terminal.
        std::cerr << "Error in : " << text_escape::controlsEscaped(error.what()) << "\n\n"
                  << options << std::endl;
        if (argc > 1 && isRegularFile(argv[1])) {
            std::cerr << "A script is recognised by the ending txt of its name: "
                      << text_escape::controlsEscaped(argv[1]) << std::endl;
        }
        return true;
    }
    if (vm.count("help") || vm.count("?")) {
        std::ostringstream help;
        help << "Trelvo Command Line Parameters\n" << options << "\n" << helpEpilogue();
        stream.writeUnlogged(help.str());
        return false;
    }
    if (vm.count("exitInfo")) {
        stream.writeUnlogged(exitSpecsInfo() + "\n");
        return false;
    }
    if (vm.count("version")) {
        stream.writeUnlogged(std::string(ScripterStream::VERSION_LINE) + "\n");
        return false;
    }

    const auto value = [&vm](const char* name) { return vm[name].as<std::string>(); };
    const auto has = [&vm](const char* name) { return vm.count(name) > 0; };

    // The step numbers are those of the fixed sequence; the events carry them.
    step = 1;
    preparation(has("quiet"), has("log"), has("debug"), argc, argv,
                has("pwdLockJtag") ? value("pwdLockJtag") : std::string());
    in.cliTokens.clear();
    step = 7;
    if (has("device")) device(value("device"));
    in.preflight([&](RunCheck& check) { checkSteps(vm, check); });
    step = 8;
    if (has("initComm")) connect(value("initComm"));
    step = 9;
    if (has("bslPwd")) unlock(value("bslPwd"));
    step = 10;
    if (has("speed")) speed(value("speed"));
    step = 11;
    if (has("unlockInfo")) unlockInfo();
    step = 12;
    // The whole image is read and checked before anything is erased, so an unusable image
    // never leaves the target blank.
    if (has("write")) readVerificationImage(value("write"));
    const bool segmentErase =
        erase(has("erase"), has("erase") ? value("erase") : std::string(), has("write"));
    step = 13;
    if (has("write")) write(value("write"), segmentErase);
    step = 14;
    if (has("read")) read(value("read"));
    step = 15;
    if (has("verify")) verify(value("verify"), has("write"));
    step = 16;
    if (has("lockJtag")) {
        lockJtag(has("pwdLockJtag"), has("pwdLockJtag") ? value("pwdLockJtag") : std::string());
    }
    step = 17;
    if (has("exit")) {
        exit(value("exit"));
    } else {
        po::notify(vm);
    }
    return false;
}

std::string CommandLineMode::exitSpecsInfo() {
    return "Exit Specification Parameters\n"
           "Options:\n"
           "  N/A                exit the scripter without parameters\n"
           "  [SET_PC,<addr>]    Load the <addr> in 16bit Family devices\n"
           "  [SET_PC_32,<addr>] Load the <addr> in 32bit Family devices \n"
           "  [RESET]            Apply soft-reset to the device\n"
           "\n";
}

std::string CommandLineMode::synopsis() {
    return "Usage:\n"
           "  trelvo SCRIPT.txt   run the script's lines (a name ending in txt)\n"
           "  trelvo              ask for the script's name, then run it\n"
           "  trelvo OPTION...    run the steps the options select, in their fixed order\n"
           "\n"
           "Examples:\n"
           "  trelvo flash.txt\n"
           "  trelvo -n Flash -i '[UART,115200,/dev/ttyUSB0]' -b -w app.hex -v -z '[RESET]'\n";
}

std::string CommandLineMode::helpEpilogue() {
    return synopsis() +
           "\n"
           "Environment:\n"
           "  TRELVO_STRICT=1        stop at the first error line, after checking the whole\n"
           "                         run before the first connection\n"
           "  TRELVO_EXIT_ZERO=1     exit 0 after error lines (not in strict mode)\n"
           "  TRELVO_DEVICE=PATH     the serial device of every MODE line\n"
           "  TRELVO_EVENTS=PATH     the run's events as JSON Lines\n"
           "  TRELVO_UNIT_DATA=ADDR:HEX[,ADDR:HEX...]  what RX_UNIT_DATA writes\n"
           "  TRELVO_JOURNAL=FILE    append the run's traceability line\n"
           "  TRELVO_COLOR=WHEN      colour escapes: always, never, auto (on a terminal)\n"
           "  NO_COLOR=1             no colour escapes\n"
           "\n"
           "Exit status:\n"
           "  0         the run ended normally and wrote no error line\n"
           "  1         an error ended the run, or an error line was written\n"
           "  2         usage error: options, arguments or a TRELVO_* value not taken,\n"
           "            or no script name\n"
           "  130, 143  stopped by SIGINT or SIGTERM\n";
}

std::vector<std::string> CommandLineMode::connectionTokens(const std::string& value) const {
    std::vector<std::string> pieces;
    if (util.compareString(value, "USB")) {
        pieces.push_back(value);
    } else if (util.checkExistence(value, "/dev/tty", 8)) {
        pieces.push_back(value);  // a bare device path, dashes and all
    } else {
        util.getTokens(value, &pieces);
    }
    return pieces;
}

std::string CommandLineMode::speedRate(const std::string& value) const {
    if (util.compareString(value, "FAST")) return "115200";
    if (util.compareString(value, "MEDIUM")) return "57600";
    if (util.compareString(value, "SLOW")) return "9600";
    throw DetailedError("Wrong parameters for change speed!", {SPEED_VALUES});
}

CommandParams CommandLineMode::eraseSegmentCommand(const std::string& value, Family family) const {
    std::vector<std::string> pieces;
    withDetail(ERASE_VALUES, [&] { util.getTokens(value, &pieces); });
    if (pieces.size() < 2 || !util.compareString(pieces[0], "ERASE_SEGMENT")) {
        throw DetailedError("Incorrect CLI parameters for Erase command!", {ERASE_VALUES});
    }
    CommandParams command;
    command.command = family == Family::R7xx ? Command::ERASE_SEGMENT_32 : Command::ERASE_SEGMENT;
    command.params = {pieces[1]};
    return command;
}

CommandParams CommandLineMode::readCommand(const std::string& value, Family family,
                                           std::string* refusal) const {
    std::vector<std::string> pieces;
    util.getTokens(value, &pieces);
    // More pieces than three: a dash or comma cut the file name.
    const auto read = [&] {
        if (pieces.size() < 3) {
            throw std::runtime_error("[ERROR_MESSAGE]Read needs [file,start,end]: " + value +
                                     " gives " + std::to_string(pieces.size()) + " of the three!");
        }
        const auto range = std::make_pair(util.convertHexStringToUlong(pieces[1]),
                                          util.convertHexStringToUlong(pieces[2]));
        if (pieces.size() > 3) {
            throw std::runtime_error("[ERROR_MESSAGE]Read needs [file,start,end]: " + value +
                                     " gives " + std::to_string(pieces.size()) + " pieces!");
        }
        return range;
    };
    const auto [start, end] = pieces.size() > 3 ? withDetail(READ_CUT_NAME, read) : read();
    *refusal = end < start ? "[ERROR_MESSAGE]The read's end " +
                                 util.convertUlongToString(end, true) + " lies before its start " +
                                 util.convertUlongToString(start, true) + ": " + value + "!"
                           : "";
    CommandParams command;
    command.command =
        family == Family::R7xx ? Command::TX_DATA_BLOCK_32 : Command::TX_DATA_BLOCK;
    command.params = {util.convertUlongToString(start, true),
                      util.convertUlongToString(end - start, true), pieces[0]};
    return command;
}

CommandParams CommandLineMode::crcCommand(const std::string& value, Family family) const {
    const auto pieces = util.splitAt(value, ",-[]");
    if (pieces.size() < 2) {
        throw std::runtime_error("[ERROR_MESSAGE]Wrong parameters for verification by CRC Check!");
    }
    CommandParams command;
    command.command = family == Family::R7xx ? Command::CRC_CHECK_32 : Command::CRC_CHECK;
    const uint32_t start = util.convertHexStringToUlong(pieces[0]);
    const uint32_t end = util.convertHexStringToUlong(pieces[1]);
    command.params = {pieces[0], util.convertUlongToString(end - start, true)};
    if (pieces.size() == 3) {
        command.params.push_back(
            util.convertUlongToString(util.convertHexStringToUlong(pieces[2]), true));
    }
    return command;
}

CommandParams CommandLineMode::exitCommand(const std::string& value, std::string* refusal) const {
    std::vector<std::string> pieces;
    withDetail(EXIT_VALUES, [&] { util.getTokens(value, &pieces); });
    const std::string word = pieces.empty() ? std::string() : pieces[0];
    CommandParams command;
    refusal->clear();
    if (util.compareString(word, "SET_PC") || util.compareString(word, "SET_PC_32")) {
        command.command = util.compareString(word, "SET_PC") ? Command::SET_PC : Command::SET_PC_32;
        if (pieces.size() > 1 && !pieces[1].empty()) command.params.push_back(pieces[1]);
    } else if (util.compareString(word, "RESET")) {
        command.command = Command::REBOOT_RESET;
    } else {
        // Nothing is sent, but the user learns that nothing was.
        *refusal =
            "[ERROR_MESSAGE]Exit value names no action (SET_PC, SET_PC_32 or RESET): " + value;
    }
    return command;
}

void CommandLineMode::checkSteps(const po::variables_map& vm, RunCheck& check) const {
    const auto has = [&vm](const char* name) { return vm.count(name) > 0; };
    const auto value = [&vm](const char* name) { return vm[name].as<std::string>(); };
    // Each step's refusal is kept, and the check goes on with the next.
    const auto attempt = [&check](const std::function<void()>& work) {
        try {
            work();
        } catch (const std::exception& error) {
            check.add(error);
        }
    };
    const auto command = [&check](Command word, std::vector<std::string> params) {
        CommandParams one;
        one.command = word;
        one.params = std::move(params);
        check.checkCommand(one);
    };

    if (has("initComm")) {
        std::vector<std::string> tokens;
        if (has("device")) tokens.push_back(value("device"));
        attempt([&] {
            const std::vector<std::string> pieces = connectionTokens(value("initComm"));
            tokens.insert(tokens.end(), pieces.begin(), pieces.end());
            check.checkMode(tokens);
        });
    } else {
        for (const char* step : {"bslPwd", "speed", "unlockInfo", "erase", "write", "read",
                                 "verify", "lockJtag"}) {
            if (has(step)) {
                check.add(Interpreter::NO_CONNECTION);
                return;
            }
        }
        return;
    }
    if (!check.mode()) {
        // The connection was refused: only the files are known to be read.
        if (has("bslPwd") && !value("bslPwd").empty()) command(Command::RX_PASSWORD, {value("bslPwd")});
        if (has("write")) command(Command::RX_DATA_BLOCK, {value("write")});
        return;
    }
    const ModeParams mode = *check.mode();
    const Family family = mode.family;
    if (has("bslPwd")) {
        const std::string password = value("bslPwd");
        command(family == Family::R7xx ? Command::RX_PASSWORD_32 : Command::RX_PASSWORD,
                password.empty() ? std::vector<std::string>() : std::vector<std::string>{password});
    }
    if (has("speed")) {
        attempt([&] {
            if (mode.protocol != Protocol::Uart) {
                throw std::runtime_error("Change speed only applicable for UART!");
            }
            command(Command::CHANGE_BAUD_RATE, {speedRate(value("speed"))});
        });
    }
    if (has("unlockInfo")) command(Command::TOGGLE_INFO, {});
    const bool frameless = family == Family::Fram || family == Family::Crypto;
    if (has("erase")) {
        const std::string erase = value("erase");
        if (util.compareString(erase, "ERASE_SEGMENT") && frameless) {
            check.add("[ERROR_MESSAGE]Erase segment is not applicable for FRAM devices!");
        }
        if (util.compareString(erase, "ERASE_ALL") || util.compareString(erase, "ERASE_MAIN")) {
            command(Command::MASS_ERASE, {});
        } else if (!util.compareString(erase, "ERASE_SEGMENT")) {
            attempt([&] { check.checkCommand(eraseSegmentCommand(erase, family)); });
        }
    } else if (has("write") && mode.protocol != Protocol::Usb && family != Family::Fram) {
        command(Command::MASS_ERASE, {});
    }
    if (has("write")) command(writeCommandOf(mode), {value("write")});
    if (has("read")) {
        attempt([&] {
            std::string refusal;
            const CommandParams read = readCommand(value("read"), family, &refusal);
            if (!refusal.empty()) throw std::runtime_error(refusal);
            check.checkCommand(read);
        });
    }
    // A file -v names is read through even where -w's image is verified instead, as it was.
    if (has("verify") && has("write") && !value("verify").empty() && value("verify")[0] != '[') {
        command(Command::RX_DATA_BLOCK, {value("verify")});
    }
    if (has("verify") && !has("write")) {
        const std::string verify = value("verify");
        attempt([&] {
            if (family == Family::Crypto) {
                throw std::runtime_error(VERIFY_CRYPTO);
            }
            if (verify.empty()) throw std::runtime_error(VERIFY_NEEDS_INPUT);
            if (verify[0] == '[') {
                check.checkCommand(crcCommand(verify, family));
            } else {
                command(Command::RX_DATA_BLOCK, {verify});  // read as the image it names
            }
        });
    }
    if (has("lockJtag")) {
        if (family != Family::Flash && family != Family::Fram) {
            check.add(CommandRunner::JTAG_FAMILY_REFUSAL);
        } else if (has("pwdLockJtag") && family == Family::Fram &&
                   !value("pwdLockJtag").empty()) {
            attempt([&] {
                Util scratch;  // the run's own blocks are prepared by its step
                scratch.setJtagPasswordForFram(util.splitAt(value("pwdLockJtag"), ",[]"));
            });
        } else if (has("pwdLockJtag")) {
            check.add(NO_JTAG_PASSWORD_GIVEN);  // after the lock, which the step would send
        }
    }
    if (has("exit") && !value("exit").empty()) {
        attempt([&] {
            std::string refusal;
            const CommandParams exit = exitCommand(value("exit"), &refusal);
            if (!refusal.empty()) throw DetailedError(refusal, {EXIT_VALUES});
            check.checkCommand(exit);
        });
    }
}

Outcome CommandLineMode::runCommand(Command command, const std::string& logLine) {
    in.requireConnection();
    in.context.activity = logLine;
    current.command = command;
    stream.writeLogFile(logLine, false);
    return in.runStep(step, util.commandWord(command), logLine,
                      [this] { return in.executeCommand(current); });
}

Outcome CommandLineMode::runSilently(const std::string& text) {
    return in.runStep(step, util.commandWord(current.command), text,
                      [this] { return in.executeCommand(current); });
}

void CommandLineMode::preparation(bool quiet, bool noLog, bool debug, int argc, char** argv,
                                  const std::string& jtagPassword) {
    stream.setEnQuiet(quiet);
    stream.showHeaderFileStatus();
    if (noLog) {
        stream.writeLogFile("Log mode is turned off! ", false);
        in.logEnabled = false;
    } else {
        stream.writeLogFile("Log mode is turned on! ", false);
        in.logEnabled = true;
    }
    stream.initLogTxtFile(in.logEnabled, in.context.scriptPath);

    // The JTAG password is a secret: the echo shows where it stood, not what it was.
    std::string echo;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        const bool holdsSecret =
            !jtagPassword.empty() && arg.size() >= jtagPassword.size() &&
            arg.compare(arg.size() - jtagPassword.size(), jtagPassword.size(), jtagPassword) == 0 &&
            (arg.size() == jtagPassword.size() || arg[0] == '-');
        if (holdsSecret) {
            arg.replace(arg.size() - jtagPassword.size(), jtagPassword.size(), "********");
        }
        echo += arg + " ";
    }
    stream.writeLogFile(echo, false);

    in.context.verbose = debug;
    stream.writeLogFile(debug ? "Verbose is turned on! " : "Verbose is turned off! ", false);
}

void CommandLineMode::device(const std::string& value) {
    in.optionValue = value;
    in.cliTokens.push_back(value);
    stream.writeLogFile("Device : " + value, false);
}

void CommandLineMode::connect(const std::string& value) {
    in.optionValue = value;
    in.context.activity = "Init communication parameters : " + value;
    stream.writeLogFile("Init communication parameters : " + value, false);
    const std::vector<std::string> pieces = connectionTokens(value);
    in.cliTokens.insert(in.cliTokens.end(), pieces.begin(), pieces.end());
    in.runStep(step, "MODE", "Init communication parameters : " + value, [this] {
        in.context.phase = ErrorClass::Usage;
        in.interpretMode(&in.cliTokens);
        in.context.events->noteDevice(
            in.modeParams.protocol == Protocol::Usb ? "USB" : in.modeParams.comPort);
        in.callFactory();
        in.context.phase = ErrorClass::Link;
        const std::string started = in.comm->init(&mode);
        if (!started.empty()) stream.writeUnlogged(started + "\n");
        return Outcome::done();
    });
}

void CommandLineMode::unlock(const std::string& value) {
    in.optionValue = value;
    current.params.clear();
    if (!value.empty()) current.params.push_back(value);
    const Command command =
        mode.family == Family::R7xx ? Command::RX_PASSWORD_32 : Command::RX_PASSWORD;
    runCommand(command, util.commandWord(command) + " " + value);
    if (mode.family == Family::Fram) {
        std::this_thread::sleep_for(std::chrono::milliseconds(FRAM_UNLOCK_SETTLE_MS));
    }
}

void CommandLineMode::speed(const std::string& value) {
    in.optionValue = value;
    in.requireConnection();
    if (mode.protocol != Protocol::Uart) {
        throw std::runtime_error("Change speed only applicable for UART!");
    }
    const std::string rate = speedRate(value);
    current.params = {rate};
    runCommand(Command::CHANGE_BAUD_RATE, "CHANGE_BAUD_RATE " + rate);
}

void CommandLineMode::unlockInfo() { runCommand(Command::TOGGLE_INFO, "TOGGLE_INFO "); }

bool CommandLineMode::erase(bool given, const std::string& value, bool writing) {
    const bool frameless = mode.family == Family::Fram || mode.family == Family::Crypto;
    if (!given) {
        if (writing && mode.protocol != Protocol::Usb && mode.family != Family::Fram) {
            runCommand(Command::MASS_ERASE, "MASS_ERASE");
        }
        return false;
    }
    in.optionValue = value;
    if (util.compareString(value, "ERASE_SEGMENT") && frameless) {
        in.errorLine("[ERROR_MESSAGE]Erase segment is not applicable for FRAM devices!");
    }
    if (util.compareString(value, "ERASE_ALL") || util.compareString(value, "ERASE_MAIN")) {
        runCommand(Command::MASS_ERASE, "MASS_ERASE");
        return false;
    }
    if (util.compareString(value, "ERASE_SEGMENT")) return true;

    const CommandParams segment = eraseSegmentCommand(value, mode.family);
    current.params = segment.params;
    runCommand(segment.command, util.commandWord(segment.command) + " " + segment.params[0]);
    return false;
}

void CommandLineMode::readVerificationImage(const std::string& fileName) {
    in.context.phase = ErrorClass::Input;
    stream.initReadFile(fileName, in.context.scriptPath);
    stream.getDataOfProgrammedMemory();
    stream.closeReadFile();
}

void CommandLineMode::write(const std::string& value, bool segmentErase) {
    in.optionValue = value;
    const Family family = mode.family;
    in.requireConnection();

    if (segmentErase && family != Family::Fram && family != Family::Crypto) {
        const Command command =
            family == Family::R7xx ? Command::ERASE_SEGMENT_32 : Command::ERASE_SEGMENT;
        const Outcome erased = in.runStep(step, util.commandWord(command), "SEGMENT ERASE", [&] {
            return in.runner->eraseSegments(*stream.retProgrammedMemory(), command,
                                            stream.retCrcSegmentSize(), current);
        });
        if (!erased.ok()) {
            in.context.phase = ErrorClass::Refused;
            throw std::runtime_error("[ERROR_MESSAGE]Erase Segment prior to programming failed!");
        }
    }

    const Command command = writeCommandOf(mode);
    current.params = {value};
    runCommand(command, util.commandWord(command) + " " + value);
}

void CommandLineMode::read(const std::string& value) {
    in.optionValue = value;
    in.requireConnection();
    std::string refusal;
    const CommandParams read = readCommand(value, mode.family, &refusal);
    in.cliTokens = {read.params[2], read.params[0], read.params[1]};
    const std::string logLine = util.commandWord(read.command) + " " + read.params[0] + " " +
                                read.params[1] + " " + read.params[2];
    if (!refusal.empty()) {
        // Like a read too long, an error line of the step; nothing is read.
        stream.writeLogFile(logLine, false);
        in.runStep(step, util.commandWord(read.command), logLine, [&] {
            stream.writeLogFile(refusal, true);
            return in.failedStep(refusal);
        });
        return;
    }
    current.params = read.params;
    runCommand(read.command, logLine);
}

void CommandLineMode::verify(const std::string& value, bool written) {
    in.context.activity = "MEMORY VERIFICATION";
    stream.writeLogFile(in.context.activity, false);
    const Family family = mode.family;
    if (!written) {
        if (family == Family::Crypto) throw std::runtime_error(VERIFY_CRYPTO);
        in.optionValue = value;
        if (value.empty()) throw std::runtime_error(VERIFY_NEEDS_INPUT);
        if (value[0] == '[') {
            const CommandParams crc = crcCommand(value, family);
            current.params = crc.params;
            current.command = crc.command;
            runSilently("MEMORY VERIFICATION");  // a mismatch is reported, not fatal
            return;
        }
        in.requireConnection();
        readVerificationImage(value);
    }
    if (family == Family::Crypto) return;

    in.requireConnection();
    const bool quiet = stream.getEnQuiet();
    stream.setEnQuiet(true);
    const Outcome verified = in.runStep(step, "CRC_CHECK", "MEMORY VERIFICATION", [&] {
        return in.runner->verifyImage(*stream.retProgrammedMemory(), current);
    });
    if (!verified.ok()) {
        in.context.phase = ErrorClass::Verify;
        // The segment that failed, as the CRC check took it: start, length, the image's CRC.
        const auto hexText = [this](const std::string& text) {
            return util.convertUlongToString(util.convertHexStringToUlong(text), true);
        };
        const auto& segment = current.params;
        std::string detail = "The segment at " + hexText(segment.at(0)) + " of " +
                             hexText(segment.at(1)) + " bytes: the image's CRC is " +
                             hexText(segment.at(2));
        detail += verified.crcCalculated
                      ? ", the target's " + util.convertUlongToString(*verified.crcCalculated, true)
                      : "; the target gave no CRC";
        throw DetailedError("[ERROR_MESSAGE]Verification memory failed!", {detail + "."});
    }
    stream.setEnQuiet(quiet);
    stream.writeLogFile("[SUCCESS_MESSAGE]Verification memory status is success!", true);
}

void CommandLineMode::lockJtag(bool passwordGiven, const std::string& password) {
    in.jtagPasswordRequested = false;
    if (mode.family != Family::Flash && mode.family != Family::Fram) {
        in.errorLine(CommandRunner::JTAG_FAMILY_REFUSAL);
        return;
    }
    in.requireConnection();
    in.context.activity = "LOCKING JTAG";
    stream.writeLogFile(in.context.activity, false);
    stream.writeLogFile("by implementing electronic fuse", true);
    util.initJtagLockSignature(mode);
    if (passwordGiven) {
        in.jtagPasswordRequested = true;
        in.optionValue = password;
        if (mode.family == Family::Fram && !password.empty()) {
            util.setJtagPasswordForFram(util.splitAt(password, ",[]"));
        }
    }
    current.command = Command::JTAG_LOCK;
    runSilently("LOCKING JTAG");
    if (!in.jtagPasswordRequested) return;
    if (util.retPtrJtagLockPassword()->data.empty()) {
        in.errorLine(NO_JTAG_PASSWORD_GIVEN);
        return;
    }
    current.command = Command::JTAG_PASSWORD;
    runSilently("JTAG_PASSWORD");
}

void CommandLineMode::exit(const std::string& value) {
    in.optionValue = value;
    std::string unknown;
    if (!value.empty()) {
        const CommandParams exit = exitCommand(value, &unknown);
        if (unknown.empty()) {
            current.params = exit.params;
            const std::string address = exit.params.empty() ? std::string() : exit.params[0];
            runCommand(exit.command, exit.command == Command::REBOOT_RESET
                                         ? std::string("REBOOT_RESET ")
                                         : util.commandWord(exit.command) + " " + address);
        } else {
            stream.writeLogFile(unknown, true);
            stream.writeErrorDetail(EXIT_VALUES, true);
        }
    }
    // The closing happens also after a value that names no action.
    if (in.comm) in.comm->close();
    stream.closeLogFile();
    if (!unknown.empty()) in.settle(in.failedStep(unknown));
}
