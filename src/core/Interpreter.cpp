#include "core/Interpreter.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <stdexcept>

#include "core/CommandLineMode.h"
#include "core/InputPreflight.h"
#include "core/InterruptWatch.h"
#include "core/RunEvents.h"
#include "core/RunInterrupted.h"
#include "core/StrictStop.h"
#include "stream/ScripterStream.h"
#include "util/Util.h"

namespace {

constexpr uint16_t SEGMENT_SIZE_32BIT = 4096;
constexpr uint16_t SEGMENT_SIZE_16BIT = 512;
constexpr uint64_t ADDRESS_24_MAX = 0xFFFFFF;  // the 16-bit family's last address

// Whether a MODE line's tokens name the 32-bit family, as interpretMode reads them (the last
// family word counts; CRYPTO names the crypto family only alone); false when they name none.
bool namesWideFamily(Util& util, const std::vector<std::string>& tokens) {
    const auto cryptoIndex = static_cast<uint8_t>(Family::Crypto);
    bool wide = false;
    for (const std::string& token : tokens) {
        if (util.checkExistence(token, util.ptrFamilyVector()) &&
            util.retNumToEnum() != cryptoIndex) {
            wide = util.generalizeFamily(static_cast<Family>(util.retNumToEnum())) == Family::R7xx;
        }
    }
    return wide;
}

}  // namespace

Interpreter::Interpreter(int argc, char** argv, Util* util, ScripterStream* stream,
                         const RunEnvironment& environment, RunEvents* events)
    : util(util), stream(stream), deviceOverride(environment.device) {
    context.stopAtFirstError = environment.strict;
    context.unitData = environment.unitData;
    if (events == nullptr) {
        ownEvents = std::make_unique<RunEvents>();
        events = ownEvents.get();
    }
    context.events = events;
    try {
        run(argc, argv);
    } catch (const std::exception& error) {
        // Errors before any step (the script file, the command line's values) end the run too.
        events->noteFailure(error.what(), classify(error));
        throw;
    }
}

void Interpreter::run(int argc, char** argv) {
    // One script on many adapters: the environment names this run's device.
    if (!deviceOverride.empty()) {
        // Runs of one script on several devices must not share a log file.
        stream->setLogNameTag(deviceOverride.substr(deviceOverride.find_last_of('/') + 1));
    }
    // Without an argument the stream asks for the script's name.
    context.phase = ErrorClass::Input;
    context.scriptPath = stream->startScripter(argc > 1 ? argv[1] : nullptr);
    context.phase = ErrorClass::Usage;
    if (stream->retCliMode()) {
        cliParseError = mainControllerCli(argc, argv);
    } else {
        mainControllerScript();
    }
}

Interpreter::~Interpreter() {
    runner.reset();
    comm.reset();
    target.reset();
}

bool Interpreter::mainControllerCli(int argc, char** argv) {
    return CommandLineMode(*this).run(argc, argv);
}

bool Interpreter::retCliParseError() const { return cliParseError; }

std::string Interpreter::exitSpecsInfo() const { return CommandLineMode::exitSpecsInfo(); }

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
    unsigned lineNumber = 0;
    while (stream->getLine()) {
        ++lineNumber;
        const std::string line = stream->retStringCommand();
        stream->writeLogFile(echoText(line), false);
        if (util->isUnexecutedLine(line)) continue;
        const std::vector<std::string> words = util->getTokens(line);
        if (words.empty()) continue;  // only separators, e.g. a lone "\r"
        context.activity = echoText(line);
        InterruptWatch::throwIfPending(context.activity);
        const std::string word = util->checkExistence(words[0], util->ptrCommandsVector())
                                     ? util->commandWord(static_cast<Command>(util->retNumToEnum()))
                                     : words[0];
        // A strict run reads its inputs before its first connection sends anything; the unit
        // data of every run must fit the family it is written to.
        if (word == util->commandWord(Command::MODE)) {
            checkUnitData();
            preflight();
        }
        runStep(lineNumber, word, context.activity, [&] { return executeLine(line); });
    }
    stream->closeScriptFile();
    if (comm) comm->close();
}

void Interpreter::preflight(const std::vector<CommandParams>& cliInputs) {
    if (!context.stopAtFirstError || preflightDone) return;
    preflightDone = true;
    const ErrorClass saved = context.phase;
    context.phase = ErrorClass::Input;
    InputPreflight inputs(*stream, *util, context.scriptPath);
    if (stream->retCliMode()) {
        for (const CommandParams& command : cliInputs) inputs.check(command);
    } else {
        inputs.checkScript(context.scriptPath);
    }
    context.phase = saved;
}

void Interpreter::checkUnitData() {
    if (unitDataChecked || context.unitData.empty()) return;
    unitDataChecked = true;
    const ErrorClass saved = context.phase;
    context.phase = ErrorClass::Usage;
    unsigned lineNumber = 0;
    bool wide = false;  // the family of the last MODE line
    stream->forEachScriptLine(context.scriptPath, [&](const std::string& line) {
        ++lineNumber;
        if (util->isUnexecutedLine(line)) return;
        const std::vector<std::string> words = util->commandTokens(line);
        if (words.empty() || !util->checkExistence(words[0], util->ptrCommandsVector())) return;
        const auto command = static_cast<Command>(util->retNumToEnum());
        if (command == Command::MODE) {
            wide = namesWideFamily(*util, {words.begin() + 1, words.end()});
            return;
        }
        if (command != Command::RX_UNIT_DATA || wide) return;
        for (const DataBlock& run : context.unitData) {
            const uint64_t last = uint64_t{run.startAddress} + run.data.size() - 1;
            if (last <= ADDRESS_24_MAX) continue;
            throw std::runtime_error(
                "[ERROR_MESSAGE]TRELVO_UNIT_DATA: " + std::to_string(run.data.size()) +
                " bytes from " + util->convertUlongToString(run.startAddress, true) +
                " run past 0xffffff, the end of the 16-bit family's addresses, where line " +
                std::to_string(lineNumber) + " (RX_UNIT_DATA) writes them!");
        }
    });
    context.phase = saved;
}

Outcome Interpreter::executeLine(const std::string& line) {
    context.phase = ErrorClass::Usage;
    matchCommand(line);
    // Saturates instead of wrapping, so a very long script never looks like a new start.
    if (commandCount < 2) ++commandCount;

    if (commandCount == 1) {
        if (currentCommand.command == Command::LOG) {
            logEnabled = true;
            commandCount = 0;
            context.phase = ErrorClass::Input;
            stream->initLogTxtFile(logEnabled, context.scriptPath);
            return Outcome::done();
        }
        if (currentCommand.command == Command::MODE) {
            openConnection();
            return Outcome::done();
        }
        throw std::runtime_error(
            "Please configure the MODE command before starting the other commands!");
    }
    if (currentCommand.command == Command::MODE) {
        comm->close();
        openConnection();
        return Outcome::done();
    }
    return executeCommand(currentCommand);
}

Outcome Interpreter::runStep(unsigned index, const std::string& command, const std::string& text,
                             const std::function<Outcome()>& body) {
    RunEvents& events = *context.events;
    events.stepBegin(index, command, text);
    const unsigned errorLines = stream->retErrorLineCount();
    Outcome outcome;
    try {
        outcome = body();
        reportEventFailure();
        // An error line the command did not report as its own (the log or the events could not
        // be written) still ends a strict run.
        if (outcome.ok() && context.stopAtFirstError && stream->retErrorLineCount() > errorLines) {
            outcome.kind = Outcome::Kind::Stop;
        }
    } catch (const std::exception& error) {
        Outcome failed;
        failed.kind = Outcome::Kind::Failed;
        failed.error = error.what();
        failed.errorClass = classify(error);
        events.stepEnd(failed);
        reportEventFailure();
        throw;
    }
    events.stepEnd(outcome);
    // The step's own end that could not be written ends a strict run all the same.
    if (reportEventFailure() && context.stopAtFirstError && outcome.ok()) {
        outcome.kind = Outcome::Kind::Stop;
    }
    return settle(outcome);
}

bool Interpreter::reportEventFailure() {
    const std::string line = context.events->takeFailure();
    if (line.empty()) return false;
    stream->writeLogFile(line, true);
    context.events->noteFailure(line, ErrorClass::Input);
    return true;
}

ErrorClass Interpreter::classify(const std::exception& error) const {
    if (dynamic_cast<const RunInterrupted*>(&error) != nullptr) return ErrorClass::None;
    if (dynamic_cast<const boost::system::system_error*>(&error) != nullptr) {
        return ErrorClass::Link;  // the port could not be opened or set up
    }
    return context.phase;
}

void Interpreter::openConnection() {
    context.phase = ErrorClass::Usage;
    interpretMode(&currentCommand.params);
    context.events->noteDevice(modeParams.protocol == Protocol::Usb ? "USB" : modeParams.comPort);
    callFactory();
    context.phase = ErrorClass::Link;
    comm->init(&modeParams);
}

void Interpreter::matchCommand(const std::string& line) {
    // Nothing of a comment is a parameter (an expected CRC followed by one is still compared).
    tokens = util->commandTokens(line);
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
        // Any name of the device will do (a station names its slots by /dev/serial/by-path/...),
        // but not a file or folder; a missing one is left to the port's own "open" error.
        struct stat info {};
        if (::stat(deviceOverride.c_str(), &info) == 0 && !S_ISCHR(info.st_mode)) {
            throw std::runtime_error("[ERROR_MESSAGE]TRELVO_DEVICE names no character device: " +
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
    runner.reset();  // it borrows the objects replaced here
    target = targetFactory.set(&modeParams, util);
    comm.reset();  // the old port is closed before the new transport exists
    comm = commFactory.set(&modeParams, util);
    runner = std::make_unique<CommandRunner>(*comm, *target, *stream, *util, modeParams, context);
}

Outcome Interpreter::executeCommand(CommandParams) {
    requireConnection();
    return runner->execute(currentCommand);
}

void Interpreter::requireConnection() const {
    if (!runner) {
        throw std::runtime_error(
            "[ERROR_MESSAGE]No connection to a target: give --initComm (-i) for this step!");
    }
}

const Outcome& Interpreter::settle(const Outcome& outcome) const {
    if (outcome.kind == Outcome::Kind::Stop) throw StrictStop(outcome.error);
    return outcome;
}

Outcome Interpreter::failedStep(const std::string& line) const {
    Outcome outcome;
    outcome.kind = context.stopAtFirstError ? Outcome::Kind::Stop : Outcome::Kind::Failed;
    outcome.error = line;
    outcome.errorClass = ErrorClass::Usage;
    return outcome;
}

void Interpreter::errorLine(const std::string& line) {
    stream->writeLogFile(line, true);
    if (context.stopAtFirstError) throw StrictStop(line);
}
