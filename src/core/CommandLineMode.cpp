#include "core/CommandLineMode.h"

#include <sys/stat.h>

#include <boost/program_options.hpp>
#include <chrono>
#include <iostream>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/Interpreter.h"
#include "core/RunEvents.h"
#include "stream/ScripterStream.h"
#include "util/TextEscape.h"
#include "util/Util.h"

namespace {

constexpr uint32_t FRAM_UNLOCK_SETTLE_MS = 2000;  // a FRAM target needs it after unlocking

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
        ("bslPwd,b", po::value<std::string>()->implicit_value(""), "Unlock BSL")
        ("speed,j", po::value<std::string>()->implicit_value("Slow"), "Speed setting")
        ("unlockInfo,u", "Unlock information memory")
        ("erase,e", po::value<std::string>()->implicit_value("ERASE_ALL"), "Erase memory")
        ("write,w", po::value<std::string>(),
         "Write memory from an image: .hex .txt .s19 .s28 .s37 .srec .mot .elf .out, "
         "or name.bin@ADDR")
        ("read,r", po::value<std::string>(), "Read memory")
        ("verify,v", po::value<std::string>()->implicit_value(""),
         "Verify memory (an image of any -w format, or [start,end,crc])")
        ("lockJtag,l", "Lock JTAG")
        ("pwdLockJtag,p", po::value<std::string>()->implicit_value(""), "Lock JTAG Password")
        ("exit,z", po::value<std::string>()->implicit_value(""), "Exit scripter")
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
        std::cout << "Trelvo Command Line Parameters" << std::endl << options << std::endl;
        return false;
    }
    if (vm.count("exitInfo")) {
        std::cout << exitSpecsInfo() << std::endl;
        return false;
    }
    if (vm.count("version")) {
        std::cout << ScripterStream::VERSION_LINE << std::endl;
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
    if (has("initComm")) in.preflight(inputFiles(vm));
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

std::vector<CommandParams> CommandLineMode::inputFiles(const po::variables_map& vm) const {
    std::vector<CommandParams> files;
    const auto add = [&](Command command, const char* option) {
        if (vm.count(option) == 0) return;
        const std::string name = vm[option].as<std::string>();
        // An empty value or a CRC range names no file.
        if (name.empty() || name[0] == '[') return;
        CommandParams file;
        file.command = command;
        file.params = {name};
        files.push_back(file);
    };
    add(Command::RX_PASSWORD, "bslPwd");
    add(Command::RX_DATA_BLOCK, "write");
    add(Command::RX_DATA_BLOCK, "verify");
    return files;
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
    if (util.compareString(value, "USB")) {
        in.cliTokens.push_back(value);
    } else if (util.checkExistence(value, "/dev/tty", 8)) {
        in.cliTokens.push_back(value);  // a bare device path, dashes and all
    } else {
        util.getTokens(value, &in.cliTokens);
    }
    in.runStep(step, "MODE", "Init communication parameters : " + value, [this] {
        in.context.phase = ErrorClass::Usage;
        in.interpretMode(&in.cliTokens);
        in.context.events->noteDevice(
            in.modeParams.protocol == Protocol::Usb ? "USB" : in.modeParams.comPort);
        in.callFactory();
        in.context.phase = ErrorClass::Link;
        in.comm->init(&mode);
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
    std::string rate;
    if (util.compareString(value, "FAST")) {
        rate = "115200";
    } else if (util.compareString(value, "MEDIUM")) {
        rate = "57600";
    } else if (util.compareString(value, "SLOW")) {
        rate = "9600";
    } else {
        throw std::runtime_error("Wrong parameters for change speed!");
    }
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

    in.cliTokens.clear();
    util.getTokens(value, &in.cliTokens);
    if (in.cliTokens.size() < 2 || !util.compareString(in.cliTokens[0], "ERASE_SEGMENT")) {
        throw std::runtime_error("Incorrect CLI parameters for Erase command!");
    }
    current.params = {in.cliTokens[1]};
    const Command command =
        mode.family == Family::R7xx ? Command::ERASE_SEGMENT_32 : Command::ERASE_SEGMENT;
    runCommand(command, util.commandWord(command) + " " + in.cliTokens[1]);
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

    Command command = Command::RX_DATA_BLOCK;
    if (family == Family::R7xx) {
        command = Command::RX_DATA_BLOCK_32;
    } else if (family == Family::Crypto) {
        command = Command::RX_SECURE_DATA_BLOCK;
    } else if (mode.protocol == Protocol::Usb) {
        command = Command::RX_DATA_BLOCK_FAST;
    }
    current.params = {value};
    runCommand(command, util.commandWord(command) + " " + value);
}

void CommandLineMode::read(const std::string& value) {
    in.optionValue = value;
    const Command command =
        mode.family == Family::R7xx ? Command::TX_DATA_BLOCK_32 : Command::TX_DATA_BLOCK;
    in.requireConnection();
    in.cliTokens.clear();
    util.getTokens(value, &in.cliTokens);
    if (in.cliTokens.size() < 3) {
        throw std::runtime_error("[ERROR_MESSAGE]Read needs [file,start,end]: " + value +
                                 " gives " + std::to_string(in.cliTokens.size()) +
                                 " of the three!");
    }
    const uint32_t start = util.convertHexStringToUlong(in.cliTokens[1]);
    const uint32_t end = util.convertHexStringToUlong(in.cliTokens[2]);
    const std::string startText = util.convertUlongToString(start, true);
    const std::string lengthText = util.convertUlongToString(end - start, true);
    current.params = {startText, lengthText, in.cliTokens[0]};
    runCommand(command, util.commandWord(command) + " " + startText + " " + lengthText + " " +
                            in.cliTokens[0]);
}

void CommandLineMode::verify(const std::string& value, bool written) {
    in.context.activity = "MEMORY VERIFICATION";
    stream.writeLogFile(in.context.activity, false);
    const Family family = mode.family;
    if (!written) {
        if (family == Family::Crypto) {
            throw std::runtime_error(
                "[ERROR_MESSAGE]Verification memory for Crypto BSL is not applicable!");
        }
        in.optionValue = value;
        if (value.empty()) {
            throw std::runtime_error(
                "[ERROR_MESSAGE]Verification without programming requires input file, or by CRC "
                "check mode!");
        }
        if (value[0] == '[') {
            const auto pieces = util.splitAt(value, ",-[]");
            const Command command =
                family == Family::R7xx ? Command::CRC_CHECK_32 : Command::CRC_CHECK;
            if (pieces.size() < 2) {
                throw std::runtime_error(
                    "[ERROR_MESSAGE]Wrong parameters for verification by CRC Check!");
            }
            const uint32_t start = util.convertHexStringToUlong(pieces[0]);
            const uint32_t end = util.convertHexStringToUlong(pieces[1]);
            current.params = {pieces[0], util.convertUlongToString(end - start, true)};
            if (pieces.size() == 3) {
                current.params.push_back(
                    util.convertUlongToString(util.convertHexStringToUlong(pieces[2]), true));
            }
            current.command = command;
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
        throw std::runtime_error("[ERROR_MESSAGE]Verification memory failed!");
    }
    stream.setEnQuiet(quiet);
    stream.writeLogFile("[SUCCESS_MESSAGE]Verification memory status is success!", true);
}

void CommandLineMode::lockJtag(bool passwordGiven, const std::string& password) {
    in.jtagPasswordRequested = false;
    if (mode.family != Family::Flash && mode.family != Family::Fram) {
        in.errorLine("[ERROR_MESSAGE]This feature only applicable for Flash and Fram devices!");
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
        in.errorLine(
            "[ERROR_MESSAGE]No JTAG lock password was given for this device; JTAG_PASSWORD is not "
            "sent!");
        return;
    }
    current.command = Command::JTAG_PASSWORD;
    runSilently("JTAG_PASSWORD");
}

void CommandLineMode::exit(const std::string& value) {
    in.optionValue = value;
    std::string unknown;
    if (!value.empty()) {
        in.cliTokens.clear();
        util.getTokens(value, &in.cliTokens);
        const std::string word = in.cliTokens.empty() ? std::string() : in.cliTokens[0];
        const std::string address = in.cliTokens.size() > 1 ? in.cliTokens[1] : std::string();
        if (util.compareString(word, "SET_PC") || util.compareString(word, "SET_PC_32")) {
            const Command command =
                util.compareString(word, "SET_PC") ? Command::SET_PC : Command::SET_PC_32;
            current.params.clear();
            if (!address.empty()) current.params.push_back(address);
            runCommand(command, util.commandWord(command) + " " + address);
        } else if (util.compareString(word, "RESET")) {
            runCommand(Command::REBOOT_RESET, "REBOOT_RESET ");
        } else {
            // Nothing is sent, but the user learns that nothing was; the closing still happens.
            unknown =
                "[ERROR_MESSAGE]Exit value names no action (SET_PC, SET_PC_32 or RESET): " + value;
            stream.writeLogFile(unknown, true);
        }
    }
    if (in.comm) in.comm->close();
    stream.closeLogFile();
    if (!unknown.empty()) in.settle(in.failedStep(unknown));
}
