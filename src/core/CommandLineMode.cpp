#include "core/CommandLineMode.h"

#include <sys/stat.h>

#include <boost/program_options.hpp>
#include <chrono>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/ClassedError.h"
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
        // A position key of 0 or more marks a word that stands alone, as the second one in \"-w
        // a.txt b.txt\"; without this check the run would go on without it.
        if (option.position_key >= 0 || option.string_key.empty()) {
            const std::string word =
                option.original_tokens.empty() ? std::string() : option.original_tokens[0];
            throw po::error("unexpected argument '" + word + "': every value follows its option");
        }
        // insert reports false when the key is already in the set, so the second --write of a
        // command line ends here.
        if (!seen.insert(option.string_key).second) {
            po::multiple_occurrences repeated;  // in the parser's own words
            repeated.add_context(option.string_key,
                                 option.original_tokens.empty() ? "" : option.original_tokens[0],
                                 parsed.m_options_prefix);
            throw repeated;
        }
    }
}

// Missing paths and directories give false. stat follows symbolic links, so a link to a regular
// file counts as one.
bool isRegularFile(const char* path) {
    struct stat info {};
    // The order matters: info is filled only when stat succeeds.
    return ::stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

// The lines after a refused option value: what the option takes.
const char* const ERASE_VALUES =
    "-e takes ERASE_ALL (also given without a value), ERASE_MAIN, ERASE_SEGMENT, "
    "ERASE_CHANGED (with -w) or [ERASE_SEGMENT,ADDR].";
const char* const CHANGED_NEEDS_WRITE =
    "[ERROR_MESSAGE]-e ERASE_CHANGED writes the segments of -w's image that differ: give it "
    "with -w IMAGE!";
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

CommandParams commandOf(Command word, std::vector<std::string> params = {}) {
    CommandParams command;
    command.command = word;
    command.params = std::move(params);
    return command;
}

}  // namespace

// The values of the options for the check of the steps before the first connection: each
// step's refusal is kept, and the check goes on with the next.
class CommandLineMode::OptionCheck {
public:
    OptionCheck(const po::variables_map& vm, RunCheck& check) : check(check), vm(vm) {}

    bool has(const char* name) const { return vm.count(name) > 0; }
    std::string value(const char* name) const { return vm[name].as<std::string>(); }
    void attempt(const std::function<void()>& work) const {
        try {
            work();
        } catch (const std::exception& error) {
            check.add(error);
        }
    }
    void command(Command word, std::vector<std::string> params) const {
        CommandParams one;
        one.command = word;
        one.params = std::move(params);
        check.checkCommand(one);
    }

    RunCheck& check;

private:
    const po::variables_map& vm;
};
CommandLineMode::CommandLineMode(Interpreter& interpreter, Util& util, ScripterStream& stream)
    : in(interpreter), util(util), stream(stream) {}

po::options_description CommandLineMode::optionTable() {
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
    return options;
}

bool CommandLineMode::run(int argc, char** argv) {
    const po::options_description options = optionTable();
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
    } else if (vm.count("exitInfo")) {
        stream.writeUnlogged(exitSpecsInfo() + "\n");
    } else if (vm.count("version")) {
        stream.writeUnlogged(std::string(ScripterStream::VERSION_LINE) + "\n");
    } else {
        runSteps(vm, argc, argv);
    }
    return false;
}

void CommandLineMode::runSteps(po::variables_map& vm, int argc, char** argv) {
    const auto value = [&vm](const char* name) { return vm[name].as<std::string>(); };
    const auto has = [&vm](const char* name) { return vm.count(name) > 0; };

    // The step numbers are those of the fixed sequence; the events carry them.
    step = 1;
    preparation(has("quiet"), has("log"), has("debug"), argc, argv,
                has("pwdLockJtag") ? value("pwdLockJtag") : std::string());
    step = 7;
    if (has("device")) device(value("device"));
    // A strict run's check reads -w's image and sums it up: that is its check before the erase.
    std::optional<ProgrammedMemory> checkedImage;
    in.preflight([&](RunCheck& check) {
        checkSteps(vm, check);
        const ProgrammedMemory* image = has("write") ? check.verificationOf(value("write")) : nullptr;
        if (image != nullptr) checkedImage = *image;
    });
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
    if (has("write")) checkImage(value("write"), checkedImage);
    const WriteErase how =
        erase(has("erase"), has("erase") ? value("erase") : std::string(), has("write"));
    step = 13;
    if (has("write")) write(value("write"), how);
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
           "  TRELVO_SETTLE_MS=N     the two pauses in ms that open a serial line (1000)\n"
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
    command.command = CommandRunner::eraseSegmentCommandOf(family);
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
    command.command = CommandRunner::crcCheckCommandOf(family);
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
    const OptionCheck options(vm, check);
    if (!options.has("initComm")) {
        for (const char* step : {"bslPwd", "speed", "unlockInfo", "erase", "write", "read",
                                 "verify", "lockJtag"}) {
            if (options.has(step)) {
                check.add(Interpreter::NO_CONNECTION);
                return;
            }
        }
        return;
    }
    std::vector<std::string> tokens;
    if (options.has("device")) tokens.push_back(options.value("device"));
    options.attempt([&] {
        const std::vector<std::string> pieces = connectionTokens(options.value("initComm"));
        tokens.insert(tokens.end(), pieces.begin(), pieces.end());
        check.checkMode(tokens);
    });
    if (!check.mode()) {
        // The connection was refused: only the files are known to be read.
        if (options.has("bslPwd") && !options.value("bslPwd").empty()) {
            options.command(Command::RX_PASSWORD, {options.value("bslPwd")});
        }
        if (options.has("write")) options.command(Command::RX_DATA_BLOCK, {options.value("write")});
        return;
    }
    const ModeParams mode = *check.mode();
    checkUntilWrite(options, mode);
    checkAfterWrite(options, mode.family);
}

void CommandLineMode::checkUntilWrite(const OptionCheck& options, const ModeParams& mode) const {
    const Family family = mode.family;
    if (options.has("bslPwd")) {
        const std::string password = options.value("bslPwd");
        options.command(family == Family::R7xx ? Command::RX_PASSWORD_32 : Command::RX_PASSWORD,
                        password.empty() ? std::vector<std::string>()
                                         : std::vector<std::string>{password});
    }
    if (options.has("speed")) {
        options.attempt([&] {
            if (mode.protocol != Protocol::Uart) {
                throw std::runtime_error("Change speed only applicable for UART!");
            }
            options.command(Command::CHANGE_BAUD_RATE, {speedRate(options.value("speed"))});
        });
    }
    if (options.has("unlockInfo")) options.command(Command::TOGGLE_INFO, {});
    const bool frameless = family == Family::Fram || family == Family::Crypto;
    if (options.has("erase")) {
        const std::string erase = options.value("erase");
        const bool changed = util.compareString(erase, "ERASE_CHANGED");
        if ((changed || util.compareString(erase, "ERASE_SEGMENT")) && frameless) {
            options.check.add(CommandRunner::NO_SEGMENT_ERASE);
        }
        if (changed && !options.has("write")) options.check.add(CHANGED_NEEDS_WRITE);
        if (changed && options.has("write") && !frameless) {
            options.command(Command::RX_DATA_BLOCK_CHANGED, {options.value("write")});
            return;
        }
        if (util.compareString(erase, "ERASE_ALL") || util.compareString(erase, "ERASE_MAIN")) {
            options.command(Command::MASS_ERASE, {});
        } else if (!changed && !util.compareString(erase, "ERASE_SEGMENT")) {
            options.attempt(
                [&] { options.check.checkCommand(eraseSegmentCommand(erase, family)); });
        }
    } else if (options.has("write") && mode.protocol != Protocol::Usb &&
               family != Family::Fram) {
        options.command(Command::MASS_ERASE, {});
    }
    if (options.has("write")) options.command(writeCommandOf(mode), {options.value("write")});
}

void CommandLineMode::checkAfterWrite(const OptionCheck& options, Family family) const {
    if (options.has("read")) {
        options.attempt([&] {
            std::string refusal;
            const CommandParams read = readCommand(options.value("read"), family, &refusal);
            if (!refusal.empty()) throw std::runtime_error(refusal);
            options.check.checkCommand(read);
        });
    }
    const std::string verify = options.has("verify") ? options.value("verify") : std::string();
    // A file -v names is read through even where -w's image is verified instead, as it was.
    if (options.has("verify") && options.has("write") && !verify.empty() && verify[0] != '[') {
        options.command(Command::RX_DATA_BLOCK, {verify});
    }
    if (options.has("verify") && !options.has("write")) {
        options.attempt([&] {
            if (family == Family::Crypto) throw std::runtime_error(VERIFY_CRYPTO);
            if (verify.empty()) throw std::runtime_error(VERIFY_NEEDS_INPUT);
            if (verify[0] == '[') {
                options.check.checkCommand(crcCommand(verify, family));
            } else {
                options.command(Command::RX_DATA_BLOCK, {verify});  // read as the image it names
            }
        });
    }
    if (options.has("lockJtag")) {
        const std::string password =
            options.has("pwdLockJtag") ? options.value("pwdLockJtag") : std::string();
        if (family != Family::Flash && family != Family::Fram) {
            options.check.add(CommandRunner::JTAG_FAMILY_REFUSAL);
        } else if (options.has("pwdLockJtag") && family == Family::Fram && !password.empty()) {
            options.attempt([&] {
                Util scratch;  // the run's own blocks are prepared by its step
                scratch.setJtagPasswordForFram(util.splitAt(password, ",[]"));
            });
        } else if (options.has("pwdLockJtag")) {
            options.check.add(NO_JTAG_PASSWORD_GIVEN);  // after the lock, which the step sends
        }
    }
    if (options.has("exit") && !options.value("exit").empty()) {
        options.attempt([&] {
            std::string refusal;
            const CommandParams exit = exitCommand(options.value("exit"), &refusal);
            if (!refusal.empty()) throw DetailedError(refusal, {EXIT_VALUES});
            options.check.checkCommand(exit);
        });
    }
}

Outcome CommandLineMode::runCommand(const CommandParams& command, const std::string& logLine) {
    in.requireConnection();
    in.runContext().activity = logLine;
    stream.writeLogFile(logLine, false);
    return runSilently(command, logLine);
}

Outcome CommandLineMode::runSilently(const CommandParams& command, const std::string& text) {
    return in.runStep(step, util.commandWord(command.command), text,
                      [&] { return in.executeCommand(command); });
}

void CommandLineMode::errorLine(const std::string& line) {
    stream.writeLogFile(line, true);
    in.settle(Outcome::failed(line, ErrorClass::Usage));
}

void CommandLineMode::preparation(bool quiet, bool noLog, bool debug, int argc, char** argv,
                                  const std::string& jtagPassword) {
    RunContext& context = in.runContext();
    stream.setEnQuiet(quiet);
    stream.showHeaderFileStatus();
    stream.writeLogFile(noLog ? "Log mode is turned off! " : "Log mode is turned on! ", false);
    ClassedError::within(ErrorClass::Input,
                         [&] { stream.initLogTxtFile(!noLog, context.scriptPath); });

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
    context.verbose = debug;
    stream.writeLogFile(debug ? "Verbose is turned on! " : "Verbose is turned off! ", false);
}

void CommandLineMode::device(const std::string& value) {
    modeTokens = {value};
    stream.writeLogFile("Device : " + value, false);
}

void CommandLineMode::connect(const std::string& value) {
    const std::string text = "Init communication parameters : " + value;
    in.runContext().activity = text;
    stream.writeLogFile(text, false);
    std::vector<std::string> tokens = modeTokens;
    const std::vector<std::string> pieces = connectionTokens(value);
    tokens.insert(tokens.end(), pieces.begin(), pieces.end());
    in.runStep(step, "MODE", text, [&] {
        const ModeParams mode = in.interpretMode(tokens);
        in.prepareConnection(mode);
        in.callFactory(mode);
        return Outcome::done();
    });
}

void CommandLineMode::unlock(const std::string& value) {
    const Family family = in.retModeParams().family;
    const CommandParams unlock =
        commandOf(family == Family::R7xx ? Command::RX_PASSWORD_32 : Command::RX_PASSWORD,
                  value.empty() ? std::vector<std::string>() : std::vector<std::string>{value});
    runCommand(unlock, util.commandWord(unlock.command) + " " + value);
    if (family == Family::Fram) {
        std::this_thread::sleep_for(std::chrono::milliseconds(FRAM_UNLOCK_SETTLE_MS));
    }
}

void CommandLineMode::speed(const std::string& value) {
    in.requireConnection();
    if (in.retModeParams().protocol != Protocol::Uart) {
        throw std::runtime_error("Change speed only applicable for UART!");
    }
    const std::string rate = speedRate(value);
    runCommand(commandOf(Command::CHANGE_BAUD_RATE, {rate}), "CHANGE_BAUD_RATE " + rate);
}

void CommandLineMode::unlockInfo() { runCommand(commandOf(Command::TOGGLE_INFO), "TOGGLE_INFO "); }

CommandLineMode::WriteErase CommandLineMode::erase(bool given, const std::string& value,
                                                   bool writing) {
    const ModeParams& mode = in.retModeParams();
    if (!given) {
        if (writing && mode.protocol != Protocol::Usb && mode.family != Family::Fram) {
            runCommand(commandOf(Command::MASS_ERASE), "MASS_ERASE");
        }
        return WriteErase::Nothing;
    }
    const bool changed = util.compareString(value, "ERASE_CHANGED");
    const bool segments = util.compareString(value, "ERASE_SEGMENT");
    if ((changed || segments) && !CommandRunner::takesSegmentErase(mode.family)) {
        // The image is still written, whole, as with no erase.
        errorLine(CommandRunner::NO_SEGMENT_ERASE);
        return WriteErase::Nothing;
    }
    if (changed) {
        if (!writing) errorLine(CHANGED_NEEDS_WRITE);
        return WriteErase::Changed;
    }
    if (segments) return WriteErase::Segments;
    if (util.compareString(value, "ERASE_ALL") || util.compareString(value, "ERASE_MAIN")) {
        runCommand(commandOf(Command::MASS_ERASE), "MASS_ERASE");
        return WriteErase::Nothing;
    }

    const CommandParams segment = eraseSegmentCommand(value, mode.family);
    runCommand(segment, util.commandWord(segment.command) + " " + segment.params[0]);
    return WriteErase::Nothing;
}

void CommandLineMode::readVerificationImage(const std::string& fileName) {
    ClassedError::within(ErrorClass::Input, [&] {
        stream.initReadFile(fileName, in.runContext().scriptPath);
        stream.getDataOfProgrammedMemory();
        stream.closeReadFile();
    });
}

void CommandLineMode::checkImage(const std::string& fileName,
                                 const std::optional<ProgrammedMemory>& checked) {
    if (checked) {
        // The strict run's check took every block through the family's builder already.
        stream.useProgrammedMemory(*checked, fileName, in.runContext().scriptPath);
        return;
    }
    readVerificationImage(fileName);
    const Command write = writeCommandOf(in.retModeParams());
    if (write != Command::RX_SECURE_DATA_BLOCK) {
        ClassedError::within(ErrorClass::Input,
                             [&] { in.checkImageFits(*stream.retProgrammedMemory(), write); });
    }
}

void CommandLineMode::write(const std::string& value, WriteErase how) {
    const ModeParams& mode = in.retModeParams();
    in.requireConnection();
    if (how == WriteErase::Changed) {
        runCommand(commandOf(Command::RX_DATA_BLOCK_CHANGED, {value}),
                   "RX_DATA_BLOCK_CHANGED " + value);
        return;
    }
    if (how == WriteErase::Segments) {
        const Command command = CommandRunner::eraseSegmentCommandOf(mode.family);
        const Outcome erased = in.runStep(step, util.commandWord(command), "SEGMENT ERASE", [&] {
            return in.eraseSegments(*stream.retProgrammedMemory(), command,
                                    stream.retCrcSegmentSize());
        });
        if (!erased.ok()) {
            throw ClassedError(ErrorClass::Refused,
                               "[ERROR_MESSAGE]Erase Segment prior to programming failed!");
        }
    }
    const CommandParams write = commandOf(writeCommandOf(mode), {value});
    runCommand(write, util.commandWord(write.command) + " " + value);
}

void CommandLineMode::read(const std::string& value) {
    in.requireConnection();
    std::string refusal;
    const CommandParams read = readCommand(value, in.retModeParams().family, &refusal);
    const std::string logLine = util.commandWord(read.command) + " " + read.params[0] + " " +
                                read.params[1] + " " + read.params[2];
    if (!refusal.empty()) {
        // Like a read too long, an error line of the step; nothing is read.
        stream.writeLogFile(logLine, false);
        in.runStep(step, util.commandWord(read.command), logLine, [&] {
            stream.writeLogFile(refusal, true);
            return Outcome::failed(refusal, ErrorClass::Usage);
        });
        return;
    }
    runCommand(read, logLine);
}

void CommandLineMode::verify(const std::string& value, bool written) {
    in.runContext().activity = "MEMORY VERIFICATION";
    stream.writeLogFile("MEMORY VERIFICATION", false);
    const Family family = in.retModeParams().family;
    if (!written) {
        if (family == Family::Crypto) throw std::runtime_error(VERIFY_CRYPTO);
        if (value.empty()) throw std::runtime_error(VERIFY_NEEDS_INPUT);
        if (value[0] == '[') {
            runSilently(crcCommand(value, family), "MEMORY VERIFICATION");  // reported, not fatal
            return;
        }
        in.requireConnection();
        readVerificationImage(value);
    }
    if (family == Family::Crypto) return;

    in.requireConnection();
    const bool quiet = stream.getEnQuiet();
    stream.setEnQuiet(true);
    ProgrammedMemory::Segment failed;
    const Outcome verified = in.runStep(step, "CRC_CHECK", "MEMORY VERIFICATION", [&] {
        return in.verifyImage(*stream.retProgrammedMemory(), &failed);
    });
    if (!verified.ok()) {
        // The segment that failed, as the CRC check took it: start, length, the image's CRC.
        std::string detail = "The segment at " + util.convertUlongToString(failed.start, true) +
                             " of " + util.convertUlongToString(failed.length, true) +
                             " bytes: the image's CRC is " +
                             util.convertUlongToString(failed.crc, true);
        detail += verified.crcCalculated
                      ? ", the target's " + util.convertUlongToString(*verified.crcCalculated, true)
                      : "; the target gave no CRC";
        throw ClassedError(ErrorClass::Verify, "[ERROR_MESSAGE]Verification memory failed!",
                           {detail + "."});
    }
    stream.setEnQuiet(quiet);
    stream.writeLogFile("[SUCCESS_MESSAGE]Verification memory status is success!", true);
}

void CommandLineMode::lockJtag(bool passwordGiven, const std::string& password) {
    const ModeParams& mode = in.retModeParams();
    if (mode.family != Family::Flash && mode.family != Family::Fram) {
        errorLine(CommandRunner::JTAG_FAMILY_REFUSAL);
        return;
    }
    in.requireConnection();
    in.runContext().activity = "LOCKING JTAG";
    stream.writeLogFile("LOCKING JTAG", false);
    stream.writeLogFile("by implementing electronic fuse", true);
    util.initJtagLockSignature(mode);
    if (passwordGiven && mode.family == Family::Fram && !password.empty()) {
        util.setJtagPasswordForFram(util.splitAt(password, ",[]"));
    }
    runSilently(commandOf(Command::JTAG_LOCK), "LOCKING JTAG");
    if (!passwordGiven) return;
    if (util.retPtrJtagLockPassword()->data.empty()) {
        errorLine(NO_JTAG_PASSWORD_GIVEN);
        return;
    }
    runSilently(commandOf(Command::JTAG_PASSWORD), "JTAG_PASSWORD");
}

void CommandLineMode::exit(const std::string& value) {
    std::string unknown;
    if (!value.empty()) {
        const CommandParams exit = exitCommand(value, &unknown);
        if (unknown.empty()) {
            const std::string address = exit.params.empty() ? std::string() : exit.params[0];
            runCommand(exit, exit.command == Command::REBOOT_RESET
                                 ? std::string("REBOOT_RESET ")
                                 : util.commandWord(exit.command) + " " + address);
        } else {
            stream.writeLogFile(unknown, true);
            stream.writeErrorDetail(EXIT_VALUES, true);
        }
    }
    // The closing happens also after a value that names no action.
    in.closeConnection();
    stream.closeLogFile();
    if (!unknown.empty()) in.settle(Outcome::failed(unknown, ErrorClass::Usage));
}
