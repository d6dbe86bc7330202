#include "core/Interpreter.h"

#include <algorithm>
#include <boost/program_options.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "core/InterruptWatch.h"
#include "stream/ScripterStream.h"
#include "target/BslResponseHandler.h"
#include "util/Util.h"

namespace {

constexpr uint16_t SEGMENT_SIZE_32BIT = 4096;
constexpr uint16_t SEGMENT_SIZE_16BIT = 512;
constexpr uint16_t FAST_HEX_DATA_PER_PACKET = 32;
constexpr uint16_t FAST_TXT_DATA_PER_PACKET = 48;
constexpr uint32_t MAX_READ_LENGTH = 0xFFFF;
constexpr uint32_t FRAM_UNLOCK_SETTLE_MS = 2000;  // a FRAM target needs it after unlocking
constexpr uint32_t DELAY_SLICE_MS = 50;           // how soon a DELAY notices an interrupt

}  // namespace

Interpreter::Interpreter(int argc, char** argv, Util* util, ScripterStream* stream)
    : util(util), stream(stream) {
    // One script on many adapters: the environment names this run's device.
    if (const char* device = std::getenv("TRELVO_DEVICE")) {
        deviceOverride = device;
        // Runs of one script on several devices must not share a log file.
        stream->setLogNameTag(deviceOverride.substr(deviceOverride.find_last_of('/') + 1));
    }
    // Without an argument the stream asks for the script's name.
    scriptPath = stream->startScripter(argc > 1 ? argv[1] : nullptr);
    if (stream->retCliMode()) {
        cliParseError = mainControllerCli(argc, argv);
    } else {
        mainControllerScript();
    }
}

Interpreter::~Interpreter() {
    comm.reset();
    target.reset();
}

bool Interpreter::mainControllerCli(int argc, char** argv) {
    namespace po = boost::program_options;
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
        ("write,w", po::value<std::string>(), "Write memory")
        ("read,r", po::value<std::string>(), "Read memory")
        ("verify,v", po::value<std::string>()->implicit_value(""), "Verify memory")
        ("lockJtag,l", "Lock JTAG")
        ("pwdLockJtag,p", po::value<std::string>()->implicit_value(""), "Lock JTAG Password")
        ("exit,z", po::value<std::string>()->implicit_value(""), "Exit scripter")
        ("version", "Print the program's version");
    // clang-format on

    po::variables_map vm;
    try {
        po::store(po::parse_command_line(argc, argv, options), vm);
    } catch (const po::error& error) {
        std::cerr << "Error in : " << error.what() << "\n\n" << options << std::endl;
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

    cliPreparation(has("quiet"), has("log"), has("debug"), argc, argv,
                   has("pwdLockJtag") ? value("pwdLockJtag") : std::string());
    cliTokens.clear();
    if (has("device")) cliDevice(value("device"));
    if (has("initComm")) cliConnect(value("initComm"));
    if (has("bslPwd")) cliUnlock(value("bslPwd"));
    if (has("speed")) cliSpeed(value("speed"));
    if (has("unlockInfo")) cliUnlockInfo();
    const bool segmentErase =
        cliErase(has("erase"), has("erase") ? value("erase") : std::string(), has("write"));
    if (has("write")) cliWrite(value("write"), segmentErase);
    if (has("read")) cliRead(value("read"));
    if (has("verify")) cliVerify(value("verify"), has("write"));
    if (has("lockJtag")) {
        cliLockJtag(has("pwdLockJtag"), has("pwdLockJtag") ? value("pwdLockJtag") : std::string());
    }
    if (has("exit")) {
        cliExit(value("exit"));
    } else {
        po::notify(vm);
    }
    return false;
}

bool Interpreter::retCliParseError() const { return cliParseError; }

std::string Interpreter::exitSpecsInfo() const {
    return "Exit Specification Parameters\n"
           "Options:\n"
           "  N/A                exit the scripter without parameters\n"
           "  [SET_PC,<addr>]    Load the <addr> in 16bit Family devices\n"
           "  [SET_PC_32,<addr>] Load the <addr> in 32bit Family devices \n"
           "  [RESET]            Apply soft-reset to the device\n"
           "\n";
}

void Interpreter::cliPreparation(bool quiet, bool noLog, bool debug, int argc, char** argv,
                                 const std::string& jtagPassword) {
    stream->setEnQuiet(quiet);
    stream->showHeaderFileStatus();
    if (noLog) {
        stream->writeLogFile("Log mode is turned off! ", false);
        logEnabled = false;
    } else {
        stream->writeLogFile("Log mode is turned on! ", false);
        logEnabled = true;
    }
    stream->initLogTxtFile(logEnabled, scriptPath);

    // The JTAG password is a secret: the echo shows where it stood, not what it was.
    std::string echo;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        const bool holdsSecret =
            !jtagPassword.empty() && arg.size() >= jtagPassword.size() &&
            arg.compare(arg.size() - jtagPassword.size(), jtagPassword.size(), jtagPassword) == 0 &&
            (arg.size() == jtagPassword.size() || arg[0] == '-');
        if (holdsSecret)
            arg.replace(arg.size() - jtagPassword.size(), jtagPassword.size(), "********");
        echo += arg + " ";
    }
    stream->writeLogFile(echo, false);

    verbose = debug;
    stream->writeLogFile(debug ? "Verbose is turned on! " : "Verbose is turned off! ", false);
}

void Interpreter::cliDevice(const std::string& value) {
    optionValue = value;
    cliTokens.push_back(value);
    stream->writeLogFile("Device : " + value, false);
}

void Interpreter::cliConnect(const std::string& value) {
    optionValue = value;
    activity = "Init communication parameters : " + value;
    stream->writeLogFile("Init communication parameters : " + value, false);
    if (util->compareString(value, "USB")) {
        cliTokens.push_back(value);
    } else if (util->checkExistence(value, "/dev/tty", 8)) {
        cliTokens.push_back(value);  // a bare device path, dashes and all
    } else {
        util->getTokens(value, &cliTokens);
    }
    interpretMode(&cliTokens);
    callFactory();
    comm->init(&modeParams);
}

void Interpreter::requireConnection() const {
    if (!comm || !target) {
        throw std::runtime_error(
            "[ERROR_MESSAGE]No connection to a target: give --initComm (-i) for this step!");
    }
}

void Interpreter::runCliCommand(Command command, const std::string& logLine) {
    requireConnection();
    activity = logLine;
    currentCommand.command = command;
    stream->writeLogFile(logLine, false);
    executeCommand(currentCommand);
}

void Interpreter::cliUnlock(const std::string& value) {
    optionValue = value;
    currentCommand.params.clear();
    if (!value.empty()) currentCommand.params.push_back(value);
    const Command command =
        modeParams.family == Family::R7xx ? Command::RX_PASSWORD_32 : Command::RX_PASSWORD;
    runCliCommand(command, util->commandWord(command) + " " + value);
    if (modeParams.family == Family::Fram) {
        std::this_thread::sleep_for(std::chrono::milliseconds(FRAM_UNLOCK_SETTLE_MS));
    }
}

void Interpreter::cliSpeed(const std::string& value) {
    optionValue = value;
    requireConnection();
    if (modeParams.protocol != Protocol::Uart) {
        throw std::runtime_error("Change speed only applicable for UART!");
    }
    std::string rate;
    if (util->compareString(value, "FAST")) rate = "115200";
    else if (util->compareString(value, "MEDIUM")) rate = "57600";
    else if (util->compareString(value, "SLOW")) rate = "9600";
    else throw std::runtime_error("Wrong parameters for change speed!");
    currentCommand.params = {rate};
    runCliCommand(Command::CHANGE_BAUD_RATE, "CHANGE_BAUD_RATE " + rate);
}

void Interpreter::cliUnlockInfo() { runCliCommand(Command::TOGGLE_INFO, "TOGGLE_INFO "); }

bool Interpreter::cliErase(bool given, const std::string& value, bool writing) {
    const bool frameless = modeParams.family == Family::Fram || modeParams.family == Family::Crypto;
    if (!given) {
        if (writing && modeParams.protocol != Protocol::Usb && modeParams.family != Family::Fram) {
            runCliCommand(Command::MASS_ERASE, "MASS_ERASE");
        }
        return false;
    }
    optionValue = value;
    if (util->compareString(value, "ERASE_SEGMENT") && frameless) {
        stream->writeLogFile("[ERROR_MESSAGE]Erase segment is not applicable for FRAM devices!",
                             true);
    }
    if (util->compareString(value, "ERASE_ALL") || util->compareString(value, "ERASE_MAIN")) {
        runCliCommand(Command::MASS_ERASE, "MASS_ERASE");
        return false;
    }
    if (util->compareString(value, "ERASE_SEGMENT")) return true;

    cliTokens.clear();
    util->getTokens(value, &cliTokens);
    if (cliTokens.size() < 2 || !util->compareString(cliTokens[0], "ERASE_SEGMENT")) {
        throw std::runtime_error("Incorrect CLI parameters for Erase command!");
    }
    currentCommand.params = {cliTokens[1]};
    const Command command =
        modeParams.family == Family::R7xx ? Command::ERASE_SEGMENT_32 : Command::ERASE_SEGMENT;
    runCliCommand(command, util->commandWord(command) + " " + cliTokens[1]);
    return false;
}

void Interpreter::readVerificationImage(const std::string& fileName) {
    stream->initReadFile(fileName, scriptPath);
    stream->getDataOfProgrammedMemory();
    stream->closeReadFile();
}

void Interpreter::cliWrite(const std::string& value, bool segmentErase) {
    optionValue = value;
    const Family family = modeParams.family;
    requireConnection();
    if (family != Family::Crypto) readVerificationImage(value);

    if (segmentErase && family != Family::Fram && family != Family::Crypto) {
        const Command command =
            family == Family::R7xx ? Command::ERASE_SEGMENT_32 : Command::ERASE_SEGMENT;
        const uint32_t segment = stream->retCrcSegmentSize();
        const ProgrammedMemory& image = *stream->retProgrammedMemory();
        for (size_t i = 0; i < image.startAddresses.size(); ++i) {
            const uint32_t start = util->convertHexStringToUlong(image.startAddresses[i]);
            const uint32_t length = util->convertHexStringToUlong(image.lengths[i]);
            if (length == 0) continue;  // an empty entry touches no memory
            // Every segment the entry reaches, also when it runs past one segment.
            const uint64_t end = static_cast<uint64_t>(start) + length;
            for (uint64_t at = start - start % segment; at < end; at += segment) {
                const std::string text =
                    at <= start ? image.startAddresses[i]
                                : util->convertUlongToString(static_cast<uint32_t>(at), true);
                currentCommand.params = {text};
                runCliCommand(command, util->commandWord(command) + " " + text);
                if (comm->retErrorAck() || comm->retErrorStatus()) {
                    throw std::runtime_error(
                        "[ERROR_MESSAGE]Erase Segment prior to programming failed!");
                }
            }
        }
    }

    Command command = Command::RX_DATA_BLOCK;
    if (family == Family::R7xx) command = Command::RX_DATA_BLOCK_32;
    else if (family == Family::Crypto) command = Command::RX_SECURE_DATA_BLOCK;
    else if (modeParams.protocol == Protocol::Usb) command = Command::RX_DATA_BLOCK_FAST;
    currentCommand.params = {value};
    runCliCommand(command, util->commandWord(command) + " " + value);
}

void Interpreter::cliRead(const std::string& value) {
    optionValue = value;
    const Command command =
        modeParams.family == Family::R7xx ? Command::TX_DATA_BLOCK_32 : Command::TX_DATA_BLOCK;
    requireConnection();
    cliTokens.clear();
    util->getTokens(value, &cliTokens);
    if (cliTokens.size() < 3) {
        throw std::runtime_error("[ERROR_MESSAGE]Read needs [file,start,end]: " + value +
                                 " gives " + std::to_string(cliTokens.size()) + " of the three!");
    }
    const uint32_t start = util->convertHexStringToUlong(cliTokens[1]);
    const uint32_t end = util->convertHexStringToUlong(cliTokens[2]);
    const std::string startText = util->convertUlongToString(start, true);
    const std::string lengthText = util->convertUlongToString(end - start, true);
    currentCommand.params = {startText, lengthText, cliTokens[0]};
    runCliCommand(command, util->commandWord(command) + " " + startText + " " + lengthText + " " +
                               cliTokens[0]);
}

void Interpreter::cliVerify(const std::string& value, bool written) {
    activity = "MEMORY VERIFICATION";
    stream->writeLogFile(activity, false);
    const Family family = modeParams.family;
    if (!written) {
        if (family == Family::Crypto) {
            throw std::runtime_error(
                "[ERROR_MESSAGE]Verification memory for Crypto BSL is not applicable!");
        }
        optionValue = value;
        if (value.empty()) {
            throw std::runtime_error(
                "[ERROR_MESSAGE]Verification without programming requires input file, or by CRC "
                "check mode!");
        }
        if (value[0] == '[') {
            const auto pieces = util->splitAt(value, ",-[]");
            const Command command =
                family == Family::R7xx ? Command::CRC_CHECK_32 : Command::CRC_CHECK;
            if (pieces.size() < 2) {
                throw std::runtime_error(
                    "[ERROR_MESSAGE]Wrong parameters for verification by CRC Check!");
            }
            const uint32_t start = util->convertHexStringToUlong(pieces[0]);
            const uint32_t end = util->convertHexStringToUlong(pieces[1]);
            currentCommand.params = {pieces[0], util->convertUlongToString(end - start, true)};
            if (pieces.size() == 3) {
                currentCommand.params.push_back(
                    util->convertUlongToString(util->convertHexStringToUlong(pieces[2]), true));
            }
            currentCommand.command = command;
            executeCommand(currentCommand);
            return;
        }
        requireConnection();
        readVerificationImage(value);
    }
    if (family == Family::Crypto) return;

    requireConnection();
    const bool quiet = stream->getEnQuiet();
    stream->setEnQuiet(true);
    const ProgrammedMemory& image = *stream->retProgrammedMemory();
    for (size_t i = 0; i < image.startAddresses.size(); ++i) {
        // An empty entry holds no byte of the image: nothing to compare.
        if (util->convertHexStringToUlong(image.lengths[i]) == 0) continue;
        currentCommand.command = Command::CRC_CHECK;
        currentCommand.params = {image.startAddresses[i], image.lengths[i], image.crcs[i]};
        executeCommand(currentCommand);
        // A segment whose exchange failed was not verified, whatever an earlier one said.
        if (comm->retErrorAck() || comm->retErrorStatus() || !comm->retCrcCheckResult()) {
            throw std::runtime_error("[ERROR_MESSAGE]Verification memory failed!");
        }
    }
    stream->setEnQuiet(quiet);
    stream->writeLogFile("[SUCCESS_MESSAGE]Verification memory status is success!", true);
}

void Interpreter::cliLockJtag(bool passwordGiven, const std::string& password) {
    jtagPasswordRequested = false;
    if (modeParams.family != Family::Flash && modeParams.family != Family::Fram) {
        stream->writeLogFile(
            "[ERROR_MESSAGE]This feature only applicable for Flash and Fram devices!", true);
        return;
    }
    requireConnection();
    activity = "LOCKING JTAG";
    stream->writeLogFile(activity, false);
    stream->writeLogFile("by implementing electronic fuse", true);
    util->initJtagLockSignature(modeParams);
    if (passwordGiven) {
        jtagPasswordRequested = true;
        optionValue = password;
        if (modeParams.family == Family::Fram && !password.empty()) {
            util->setJtagPasswordForFram(util->splitAt(password, ",[]"));
        }
    }
    currentCommand.command = Command::JTAG_LOCK;
    executeCommand(currentCommand);
    if (!jtagPasswordRequested) return;
    if (util->retPtrJtagLockPassword()->data.empty()) {
        stream->writeLogFile(
            "[ERROR_MESSAGE]No JTAG lock password was given for this device; JTAG_PASSWORD is "
            "not sent!",
            true);
        return;
    }
    currentCommand.command = Command::JTAG_PASSWORD;
    executeCommand(currentCommand);
}

void Interpreter::cliExit(const std::string& value) {
    optionValue = value;
    if (!value.empty()) {
        cliTokens.clear();
        util->getTokens(value, &cliTokens);
        const std::string word = cliTokens.empty() ? std::string() : cliTokens[0];
        const std::string address = cliTokens.size() > 1 ? cliTokens[1] : std::string();
        if (util->compareString(word, "SET_PC") || util->compareString(word, "SET_PC_32")) {
            const Command command =
                util->compareString(word, "SET_PC") ? Command::SET_PC : Command::SET_PC_32;
            currentCommand.params.clear();
            if (!address.empty()) currentCommand.params.push_back(address);
            runCliCommand(command, util->commandWord(command) + " " + address);
        } else if (util->compareString(word, "RESET")) {
            runCliCommand(Command::REBOOT_RESET, "REBOOT_RESET ");
        }
        // Any other word names no command: nothing is sent, the closing still happens.
    }
    if (comm) comm->close();
    stream->closeLogFile();
}

std::string Interpreter::echoText(const std::string& line) const {
    // The words of a factory reset are a password: never echo them.
    const auto words = util->getTokens(line);
    if (words.size() < 2 || util->isUnexecutedLine(line) ||
        !util->compareString(words[0], util->commandWord(Command::FACTORY_RESET))) {
        return line;
    }
    std::string masked = words[0];
    for (size_t i = 1; i < words.size(); ++i) masked += " ********";
    return masked;
}

void Interpreter::mainControllerScript() {
    while (stream->getLine()) {
        const std::string line = stream->retStringCommand();
        stream->writeLogFile(echoText(line), false);
        if (util->isUnexecutedLine(line)) continue;
        if (util->getTokens(line).empty()) continue;  // only separators, e.g. a lone "\r"
        activity = echoText(line);
        InterruptWatch::throwIfPending(activity);

        matchCommand(line);
        // Saturates instead of wrapping, so a very long script never looks like a new start.
        if (commandCount < 2) ++commandCount;

        if (commandCount == 1) {
            if (currentCommand.command == Command::LOG) {
                logEnabled = true;
                commandCount = 0;
                stream->initLogTxtFile(logEnabled, scriptPath);
                continue;
            }
            if (currentCommand.command == Command::MODE) {
                openConnection();
                continue;
            }
            throw std::runtime_error(
                "Please configure the MODE command before starting the other commands!");
        }
        if (currentCommand.command == Command::MODE) {
            comm->close();
            openConnection();
            continue;
        }
        executeCommand(currentCommand);
    }
    stream->closeScriptFile();
    if (comm) comm->close();
}

void Interpreter::openConnection() {
    interpretMode(&currentCommand.params);
    callFactory();
    comm->init(&modeParams);
}

void Interpreter::matchCommand(const std::string& line) {
    tokens = util->getTokens(line);
    if (tokens.size() > MAX_TOKENS_PER_LINE) {
        throw std::runtime_error("[ERROR_MESSAGE]A script line holds more than 255 tokens!");
    }
    if (tokens.empty() || !util->checkExistence(tokens[0], util->ptrCommandsVector())) {
        throw std::runtime_error("Command is invalid!");
    }
    currentCommand.command = static_cast<Command>(util->retNumToEnum());
    currentCommand.params.assign(tokens.begin() + 1, tokens.end());
}

void Interpreter::interpretMode(std::vector<std::string>* modeTokens) {
    modeParams.crypto = false;
    modeParams.parity = false;
    bool familySeen = false, cryptoWordSeen = false, protocolSeen = false, portSeen = false;
    bool uartSeen = false, i2cSeen = false, spiSeen = false;
    uint32_t rateValue = 0;
    const auto cryptoIndex = static_cast<uint8_t>(Family::Crypto);

    for (const std::string& token : *modeTokens) {
        if (util->checkExistence(token, util->ptrFamilyVector())) {
            // CRYPTO is also the crypto family's word; it names the family only when no
            // other family word is given, otherwise it is the crypto option alone.
            if (util->retNumToEnum() == cryptoIndex) {
                cryptoWordSeen = true;
            } else {
                modeParams.family = static_cast<Family>(util->retNumToEnum());
                familySeen = true;
            }
        }
        if (util->checkExistence(token, util->ptrProtocolVector())) {
            modeParams.protocol = static_cast<Protocol>(util->retNumToEnum());
            protocolSeen = true;
        }
        if (util->checkExistence(token, "/dev/tty", 8)) {
            modeParams.comPort = token;
            portSeen = true;
        }
        const auto leadingNumber = static_cast<uint32_t>(std::strtoul(token.c_str(), nullptr, 10));
        if (util->checkExistence(token, util->ptrUartBaudRateVector())) {
            rateValue = leadingNumber;
            uartSeen = true;
        }
        if (util->checkExistence(token, util->ptrI2cBaudRateVector())) {
            rateValue = leadingNumber;
            i2cSeen = true;
        }
        if (util->checkExistence(token, util->ptrSpiBaudRateVector())) {
            rateValue = leadingNumber;
            spiSeen = true;
        }
        if (util->compareString(token, "CRYPTO")) modeParams.crypto = true;
        if (util->compareString(token, "PARITY")) modeParams.parity = true;
    }
    if (!familySeen && cryptoWordSeen) {
        modeParams.family = Family::Crypto;
        familySeen = true;
    }

    if (!familySeen) throw std::runtime_error("\tFamily of the target device is not identified!");
    if (!protocolSeen) {
        stream->writeLogFile("\tProtocol is set to the default: UART", false);
        modeParams.protocol = Protocol::Uart;
    }
    modeParams.family = util->generalizeFamily(modeParams.family);
    if (!util->combinationFamilyProtocol(modeParams.family, modeParams.protocol)) {
        throw std::runtime_error(
            "\tThe communication protocol chosen is not available for the chosen Family!");
    }
    if (modeParams.crypto) {
        if (modeParams.family == Family::Fram || modeParams.family == Family::Crypto) {
            modeParams.family = Family::Crypto;
        } else {
            throw std::runtime_error(
                "[ERROR_MESSAGE]CryptoBSL is not applicable except for FRAM devices!");
        }
    }
    modeParams.baudRate =
        util->checkBaudRate(modeParams.protocol, rateValue, uartSeen, i2cSeen, spiSeen);
    if (!deviceOverride.empty()) {
        if (modeParams.protocol == Protocol::Usb) {
            throw std::runtime_error(
                "[ERROR_MESSAGE]TRELVO_DEVICE names a serial device; a MODE line for USB cannot "
                "be sent to it!");
        }
        if (!util->checkExistence(deviceOverride, "/dev/tty", 8)) {
            throw std::runtime_error("[ERROR_MESSAGE]TRELVO_DEVICE must name a /dev/tty device: " +
                                     deviceOverride);
        }
        modeParams.comPort = deviceOverride;
        portSeen = true;
    }
    if (!portSeen && modeParams.protocol != Protocol::Usb) {
        throw std::runtime_error("\tPlease define the COM PORT!");
    }

    uint16_t passwordLength = 32;
    if (modeParams.family == Family::R7xx) passwordLength = 256;
    else if (modeParams.family == Family::G871x) passwordLength = 16;
    util->initDefaultPassword(passwordLength);

    const uint16_t segmentSize =
        modeParams.family == Family::R7xx ? SEGMENT_SIZE_32BIT : SEGMENT_SIZE_16BIT;
    const AnswerLayout layout = FactoryCommunication::layoutOf(modeParams.protocol);
    stream->setBufferProperties(layout.dataPerPacket, layout.dataOffset(), layout.checksumBytes,
                                segmentSize);
}

void Interpreter::callFactory() {
    target = targetFactory.set(&modeParams, util);
    comm.reset();  // the old port is closed before the new transport exists
    comm = commFactory.set(&modeParams, util);
}

void Interpreter::executeCommand(CommandParams) {
    requireConnection();
    checkFileNameIsLast();
    comm->resetIdxAcc();
    if (util->isPcCommand(currentCommand.command)) {
        executePcCommand();
    } else if (util->isRxCommand(currentCommand.command)) {
        executeRxCommand();
    } else if (util->isTxCommand(currentCommand.command)) {
        executeTxCommand();
    } else {
        executeOtherCommand();
    }
}

void Interpreter::checkFileNameIsLast() const {
    size_t fileIndex = 0;
    switch (currentCommand.command) {
        case Command::RX_DATA_BLOCK:
        case Command::RX_DATA_BLOCK_FAST:
        case Command::RX_DATA_BLOCK_32:
        case Command::RX_SECURE_DATA_BLOCK:
        case Command::RX_PASSWORD:
        case Command::RX_PASSWORD_32:
        case Command::CUSTOM_COMMAND:
            fileIndex = 0;
            break;
        case Command::TX_DATA_BLOCK:
        case Command::TX_DATA_BLOCK_32:
            fileIndex = 2;
            break;
        default:
            return;
    }
    const auto& params = currentCommand.params;
    const auto comment = std::find_if(params.begin(), params.end(), [](const std::string& token) {
        return token.compare(0, 2, "//") == 0;
    });
    const auto used = static_cast<size_t>(comment - params.begin());
    // The line was split at a dash or comma inside the name: the pieces would name
    // another file, so none of them is used.
    if (used > fileIndex + 1) {
        throw std::runtime_error("[ERROR_MESSAGE]" + util->commandWord(currentCommand.command) +
                                 ": file name " + params[fileIndex] + " is followed by " +
                                 params[fileIndex + 1] +
                                 "; file names cannot hold blanks, dashes or commas!");
    }
}

void Interpreter::getNumOfResponse() {
    const uint8_t n = target->retNumOfResponse(&currentCommand);
    numOfResponse = n;
    if (!comm->retAnswerLayout().countsDataBytes) {
        // The serial transport awaits one frame, or the acknowledgement alone.
        if (currentCommand.command == Command::CHANGE_BAUD_RATE) numOfResponse = -1;
        else numOfResponse = n != 0 ? 1 : 0;
    }
}

Interpreter::Verdict Interpreter::exchange(bool receive) {
    InterruptWatch::throwIfPending(activity);
    comm->transmitBuffer(target->retPtrCommandBuffer());
    if (!receive) {
        trace(0, 0);
        return Verdict::Good;
    }
    comm->receiveBuffer(numOfResponse);
    if (currentCommand.command == Command::CHANGE_BAUD_RATE) {
        std::vector<uint8_t> ack{comm->retAck()};
        stream->showVerbose(comm->retPtrTxBuffer(), &ack, 0, 1, verbose);
    } else {
        trace(0, comm->retLastRxBufferIdx());
    }
    comm->processResponse(comm->retAck(), comm->retPtrRxBuffer());
    if (comm->retErrorAck()) return Verdict::AckError;
    if (comm->retErrorStatus()) return Verdict::StatusError;
    return Verdict::Good;
}

void Interpreter::reportError(Verdict verdict) {
    if (verdict == Verdict::AckError) {
        stream->writeLogFile(comm->retErrorAckMessage(), true);
    } else if (verdict == Verdict::StatusError) {
        stream->writeLogFile(comm->retErrorStatusMessage(), true);
    }
}

void Interpreter::getAndTranslateResponse(Verdict verdict) {
    if (currentCommand.command == Command::CHANGE_BAUD_RATE) {
        // A refusal or a missing acknowledgement is said, not passed over.
        if (comm->retAck() == 0) {
            stream->writeLogFile("[SUCCESS_MESSAGE]Baud rate change is successful!", true);
        } else {
            stream->writeLogFile(comm->retErrorAckMessage(), true);
        }
        return;
    }
    if (verdict != Verdict::Good) {
        reportError(verdict);
        return;
    }
    stream->writeLogFile(
        comm->translateResponse(&currentCommand, comm->retPtrRxBuffer(),
                                static_cast<uint8_t>(comm->retAnswerLayout().dataOffset())),
        true);
}

std::pair<uint32_t, uint32_t> Interpreter::secretRange() const {
    uint32_t firstSecret = 0;  // position in the packet
    switch (currentCommand.command) {
        case Command::RX_PASSWORD:
        case Command::RX_PASSWORD_32:
        case Command::FACTORY_RESET:
            firstSecret = 1;  // everything after the command code
            break;
        case Command::JTAG_PASSWORD:
            firstSecret = 4;  // the data behind code and three address bytes
            break;
        default:
            return {0, 0};
    }
    const auto packetSize = static_cast<uint32_t>(target->retPtrCommandBuffer()->size());
    if (packetSize <= firstSecret) return {0, 0};
    return {comm->retAnswerLayout().packetOffset + firstSecret, packetSize - firstSecret};
}

void Interpreter::trace(uint32_t rxStart, uint32_t rxCount) {
    const auto secret = secretRange();
    stream->showVerbose(comm->retPtrTxBuffer(), comm->retPtrRxBuffer(), rxStart, rxCount, verbose,
                        secret.first, secret.second);
}

void Interpreter::executePcCommand() {
    if (currentCommand.command == Command::VERBOSE) {
        verbose = !verbose;
        stream->writeLogFile(verbose ? "Verbose mode is now on!" : "Verbose mode is now off!",
                             true);
        return;
    }
    const std::string& text = util->retParameter(&currentCommand, 0);
    const uint32_t milliseconds = util->convertNumParameter(&currentCommand, 0);
    // In slices, so an interrupt does not wait for a long delay to pass.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (auto now = std::chrono::steady_clock::now(); now < until;
         now = std::chrono::steady_clock::now()) {
        InterruptWatch::throwIfPending(activity);
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - now, std::chrono::milliseconds(DELAY_SLICE_MS)));
    }
    stream->writeLogFile("Delay " + text + " ms", true);
}

void Interpreter::executeOtherCommand() {
    const bool baudRateChange = currentCommand.command == Command::CHANGE_BAUD_RATE;
    uint32_t newRate = 0;
    if (baudRateChange) {
        newRate = util->convertNumParameter(&currentCommand, 0);
        // A link without a line rate refuses before anything reaches the target.
        if (!comm->retAnswerLayout().hasLineRate) comm->changeBaudRate(newRate);
    }
    getNumOfResponse();
    target->selectCommand(&currentCommand);
    if (numOfResponse != 0) {
        getAndTranslateResponse(exchange(true));
    } else {
        exchange(false);
    }
    // Only a target that took the new rate is followed to it; otherwise the link stays up.
    if (baudRateChange && comm->retAck() == 0) comm->changeBaudRate(newRate);
}

void Interpreter::sendOneBlock(DataBlock* block) {
    target->selectRxCommand(&currentCommand, block);
    getNumOfResponse();
    getAndTranslateResponse(exchange(true));
}

void Interpreter::executeRxCommand() {
    comm->resetBytesWritten();
    const Command command = currentCommand.command;
    const bool password = command == Command::RX_PASSWORD || command == Command::RX_PASSWORD_32;

    if (command == Command::JTAG_LOCK) {
        if (modeParams.family != Family::Flash && modeParams.family != Family::Fram) {
            stream->writeLogFile(
                "[ERROR_MESSAGE]This feature only applicable for Flash and Fram devices!", true);
        } else {
            // Command-line mode prepared it, maybe with the password signature.
            if (!stream->retCliMode()) util->initJtagLockSignature(modeParams);
            sendOneBlock(util->retPtrJtagLockSignature());
        }
    } else if (command == Command::JTAG_PASSWORD) {
        if (util->retPtrJtagLockPassword()->data.empty()) {
            throw std::runtime_error(
                "[ERROR_MESSAGE]No JTAG lock password is prepared; JTAG_PASSWORD sends nothing!");
        }
        sendOneBlock(util->retPtrJtagLockPassword());
    } else if (password && currentCommand.params.empty()) {
        sendOneBlock(util->ptrDefaultPass());
    } else if (command == Command::CUSTOM_COMMAND) {
        sendCustomCommandFile();
    } else {
        sendImageFile();
    }
    comm->resetIdxAcc();
}

void Interpreter::sendImageFile() {
    const Command command = currentCommand.command;
    const bool password = command == Command::RX_PASSWORD || command == Command::RX_PASSWORD_32;
    const bool fast = command == Command::RX_DATA_BLOCK_FAST;
    const AnswerLayout layout = comm->retAnswerLayout();

    timer.resetTimeCount();
    timer.startUpTimer();
    stream->initReadFile(util->retParameter(&currentCommand, 0), scriptPath);
    if (fast) {
        // The fast packet size lasts; the answer layout stays that of the transport in use.
        const uint16_t perPacket =
            stream->isHexFile() ? FAST_HEX_DATA_PER_PACKET : FAST_TXT_DATA_PER_PACKET;
        stream->setBufferProperties(perPacket, stream->retNumOfHeader(),
                                    stream->retNumberOfCheckSum(), SEGMENT_SIZE_16BIT);
    }

    bool failed = false;
    uint32_t blocksSent = 0;
    stream->progressStart(util->commandWord(command), stream->retReadFileSize());
    while (stream->retScripterReadStatus() == 0) {
        if (stream->isTxtFile()) stream->readTxtFile();
        else stream->readHexFile();
        DataBlock* block = stream->retDataBlockRead();
        if (stream->retScripterReadStatus() != 1 || block->data.empty()) {
            comm->resetIdxAcc();
            continue;
        }
        target->selectRxCommand(&currentCommand, block);
        getNumOfResponse();
        const Verdict verdict = exchange(true);
        ++blocksSent;
        stream->progressUpdate(stream->retReadFilePosition());
        stream->clearDataBlock();
        // A fast write has no answer, but an acknowledgement, where the link has one, still
        // tells whether the target took the block.
        const bool judged =
            fast ? layout.acknowledged && verdict == Verdict::AckError : verdict != Verdict::Good;
        if (judged) {
            reportError(verdict);
            failed = true;
            comm->resetIdxAcc();
            break;
        }
        if (stream->retReadLineStatus() == 3) break;
        comm->resetIdxAcc();
    }
    stream->progressEnd();
    stream->closeReadFile();

    if (password) {
        // A failure was written by the loop already; an empty file unlocked nothing.
        if (failed) return;
        if (blocksSent == 0) {
            stream->writeLogFile("[ERROR_MESSAGE]Password file " +
                                     util->retParameter(&currentCommand, 0) +
                                     " holds no password; nothing was sent!",
                                 true);
            return;
        }
        getAndTranslateResponse(Verdict::Good);
        return;
    }
    lastTransferTime = timer.returnTimeCount();
    stream->calcTransSpeed(lastTransferTime, comm->retBytesWritten(), false);
}

void Interpreter::sendCustomCommandFile() {
    stream->initReadCustomCommand(util->retParameter(&currentCommand, 0), scriptPath);
    while (stream->retScripterReadStatus() == 0) {
        stream->readCustomCommand();
        if (stream->retScripterReadStatus() != 1) continue;
        target->selectCustomCommand(&currentCommand, stream->retPtrCustomCmdBuffer());
        getNumOfResponse();
        const Verdict verdict = exchange(true);
        stream->clearDataBlock();
        getAndTranslateResponse(verdict);
        comm->resetIdxAcc();
        if (stream->retReadLineStatus() == 3) break;
    }
    stream->closeReadFile();
}

void Interpreter::executeTxCommand() {
    const AnswerLayout layout = comm->retAnswerLayout();
    const std::string& dumpName = util->retParameter(&currentCommand, 2);
    // Where the read chunk follows the dump's format, it is that of this dump's own name.
    if (layout.readChunkHex != 0 && hasEnding(dumpName, ".hex")) {
        stream->setBufferProperties(layout.readChunkHex, layout.dataOffset(), layout.checksumBytes,
                                    SEGMENT_SIZE_16BIT);
    } else if (layout.readChunkTxt != 0 && hasEnding(dumpName, ".txt")) {
        stream->setBufferProperties(layout.readChunkTxt, layout.dataOffset(), layout.checksumBytes,
                                    SEGMENT_SIZE_16BIT);
    }
    timer.resetTimeCount();
    timer.startUpTimer();
    const uint32_t address = util->convertHexParameter(&currentCommand, 0);
    const uint32_t length = util->convertHexParameter(&currentCommand, 1);
    const uint32_t perPacket = stream->retNumOfDataPerPacket();
    if (length > MAX_READ_LENGTH) {
        stream->writeLogFile("[ERROR_MESSAGE]Maximum number of bytes to be read is 0xFFFF!", true);
        return;
    }
    // The builder refuses a range its packets cannot carry before the dump is opened, so
    // a refused read leaves no file behind.
    if (length > 0) {
        if (static_cast<uint64_t>(address) + length - 1 > 0xFFFFFFFFull) {
            throw std::runtime_error("[ERROR_MESSAGE]" + util->commandWord(currentCommand.command) +
                                     ": the read runs past address 0xFFFFFFFF!");
        }
        target->selectTxCommand(&currentCommand, address, std::min(length, perPacket));
        target->selectTxCommand(&currentCommand, address + length - 1, 1);
    }
    stream->initWriteFile(dumpName, address, scriptPath);

    // Each answer is judged and its data taken on its own, by the layout of this transport,
    // so an error answer or a short one never reaches the dump as memory.
    std::vector<uint8_t> data;
    data.reserve(length);
    uint32_t chunk = std::min(length, perPacket);
    uint32_t current = address;
    stream->progressStart(util->commandWord(currentCommand.command), length);
    while (data.size() < length) {
        comm->resetIdxAcc();
        target->selectTxCommand(&currentCommand, current, chunk);
        numOfResponse = static_cast<int32_t>(chunk);
        const Verdict verdict = exchange(true);
        if (verdict != Verdict::Good) {
            reportError(verdict);
            break;
        }
        const std::vector<uint8_t>& rx = *comm->retPtrRxBuffer();
        if (rx[layout.codeOffset] != BslResponseHandler::DATA_ANSWER ||
            comm->retBytesRead() != chunk) {
            stream->writeLogFile("[ERROR_MESSAGE]Answer to the memory read at " +
                                     util->convertUlongToString(current, true) +
                                     " does not hold the " + std::to_string(chunk) +
                                     " bytes requested!",
                                 true);
            break;
        }
        const auto first = rx.begin() + layout.dataOffset();
        data.insert(data.end(), first, first + chunk);
        stream->progressUpdate(data.size());
        current += chunk;
        chunk = std::min(perPacket, length - static_cast<uint32_t>(data.size()));
    }
    comm->resetIdxAcc();
    stream->progressEnd();

    // A read that stopped early is written without its end, so no reader takes it for whole.
    if (data.size() < length) {
        stream->markDumpIncomplete(static_cast<uint32_t>(data.size()), length);
    }
    if (stream->isTxtFile()) stream->writeTxtData(data);
    else stream->writeHexData(data);
    stream->closeWriteFile();
    lastTransferTime = timer.returnTimeCount();
    stream->calcTransSpeed(lastTransferTime, static_cast<uint32_t>(data.size()), true);
}

bool Interpreter::hasEnding(const std::string& name, const std::string& ending) const {
    return name.size() >= ending.size() &&
           util->compareString(name.substr(name.size() - ending.size()), ending);
}
