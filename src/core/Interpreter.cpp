#include "core/Interpreter.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "core/ClassedError.h"
#include "core/CommandLineMode.h"
#include "core/ModeLine.h"
#include "core/RunCheck.h"
#include "core/InterruptWatch.h"
#include "core/RunEvents.h"
#include "core/RunInterrupted.h"
#include "core/StrictStop.h"
#include "stream/ScripterStream.h"
#include "util/DetailedError.h"
#include "util/UsageError.h"
#include "util/Util.h"

namespace {

constexpr uint16_t SEGMENT_SIZE_32BIT = 4096;
constexpr uint16_t SEGMENT_SIZE_16BIT = 512;
constexpr uint64_t ADDRESS_24_MAX = 0xFFFFFF;  // the 16-bit family's last address

// Whether a MODE line's tokens name the 32-bit family, as interpretMode reads them (the last
// family word counts; CRYPTO names the crypto family only alone); false when they name none.
bool namesWideFamily(const Util& util, const std::vector<std::string>& tokens) {
    bool wide = false;
    for (const std::string& token : tokens) {
        const std::optional<Family> family = util.familyOf(token);
        if (family && *family != Family::Crypto) {
            wide = util.generalizeFamily(*family) == Family::R7xx;
        }
    }
    return wide;
}

}  // namespace

Interpreter::Interpreter(int argc, char** argv, Util* util, ScripterStream* stream,
                         const RunEnvironment& environment, RunEvents* events)
    : util(util), stream(stream), deviceOverride(environment.device),
      settleMs(environment.settleMs) {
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
        // A refused script line is named after the message and what follows it.
        const bool refusal = dynamic_cast<const StrictStop*>(&error) == nullptr &&
                             dynamic_cast<const RunInterrupted*>(&error) == nullptr &&
                             dynamic_cast<const UsageError*>(&error) == nullptr;
        if (refusal && !lineWhere.empty()) {
            std::vector<std::string> details = DetailedError::detailsOf(error);
            details.push_back(lineWhere);
            throw DetailedError(error.what(), details);
        }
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
    context.scriptPath = ClassedError::within(
        ErrorClass::Input, [&] { return stream->startScripter(argc > 1 ? argv[1] : nullptr); });
    if (stream->retCliMode()) {
        cliParseError = mainControllerCli(argc, argv);
    } else {
        mainControllerScript();
    }
}

Interpreter::~Interpreter() {
    // The runner holds references to the transport and the target, so it goes first.
    runner.reset();
    comm.reset();
    target.reset();
}

bool Interpreter::mainControllerCli(int argc, char** argv) {
    return CommandLineMode(*this, *util, *stream).run(argc, argv);
}

bool Interpreter::retCliParseError() const { return cliParseError; }

std::string Interpreter::exitSpecsInfo() const { return CommandLineMode::exitSpecsInfo(); }

void Interpreter::mainControllerScript() {
    unsigned lineNumber = 0;
    while (ClassedError::within(ErrorClass::Input, [&] { return stream->getLine(); })) {
        ++lineNumber;
        const std::string line = stream->retStringCommand();
        const std::string shown = util->shownLine(line);
        stream->writeLogFile(shown, false);
        if (util->isUnexecutedLine(line)) continue;
        const std::string where = RunCheck::atLine(lineNumber, shown);
        lineWhere = where;
        const std::vector<std::string> words = util->getTokens(line);
        lineWhere.clear();
        if (words.empty()) continue;  // only separators, e.g. a lone "\r"
        context.activity = shown;
        InterruptWatch::throwIfPending(context.activity);
        const std::optional<Command> known = util->commandOf(words[0]);
        const std::string word = known ? util->commandWord(*known) : words[0];
        // Before a line can reach a target: the unit data of every run must fit the family it
        // is written to, and a strict run checks the whole script.
        if (word != util->commandWord(Command::LOG)) {
            checkUnitData();
            preflight();
        }
        lineWhere = where;
        runStep(lineNumber, word, context.activity, [&] { return executeLine(line); }, where);
        lineWhere.clear();
    }
    stream->closeScriptFile();
    closeConnection();
}

void Interpreter::preflight(const std::function<void(RunCheck&)>& cliSteps) {
    if (!context.stopAtFirstError || preflightDone) return;
    preflightDone = true;
    RunCheck check(*stream, *util, context.scriptPath, deviceOverride, !context.unitData.empty());
    ClassedError::within(ErrorClass::Input, [&] {
        if (cliSteps) {
            cliSteps(check);
        } else {
            check.checkScript(context.scriptPath);
        }
    });
    if (!check.problems().empty()) {
        check.report();
        // What the check finds is the run's input.
        throw StrictStop(check.problems().front().message, ErrorClass::Input);
    }
}

void Interpreter::checkUnitData() {
    if (unitDataChecked || context.unitData.empty()) return;
    unitDataChecked = true;
    unsigned lineNumber = 0;
    bool wide = false;  // the family of the last MODE line
    stream->forEachScriptLine(context.scriptPath, [&](const std::string& line) {
        ++lineNumber;
        if (util->isUnexecutedLine(line)) return;
        const std::vector<std::string> words = util->commandTokens(line);
        const std::optional<Command> command =
            words.empty() ? std::nullopt : util->commandOf(words[0]);
        if (!command) return;
        if (*command == Command::MODE) {
            wide = namesWideFamily(*util, {words.begin() + 1, words.end()});
            return;
        }
        if (*command != Command::RX_UNIT_DATA || wide) return;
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
}

Outcome Interpreter::executeLine(const std::string& line) {
    const CommandParams command = matchCommand(line);
    // Saturates instead of wrapping, so a very long script never looks like a new start.
    if (commandCount < 2) ++commandCount;

    if (commandCount == 1) {
        if (command.command == Command::LOG) {
            commandCount = 0;
            ClassedError::within(ErrorClass::Input,
                                 [&] { stream->initLogTxtFile(true, context.scriptPath); });
            return Outcome::done();
        }
        if (command.command == Command::MODE) {
            openConnection(command.params);
            return Outcome::done();
        }
        throw std::runtime_error(
            "Please configure the MODE command before starting the other commands!");
    }
    if (command.command == Command::MODE) {
        openConnection(command.params);
        return Outcome::done();
    }
    if (command.command == Command::LOG) {
        try {
            return executeCommand(command);
        } catch (const std::exception& error) {
            throw DetailedError(error.what(), {LOG_AFTER_MODE});
        }
    }
    RunCheck::checkFileName(command, *util, line, lineTokens);
    return executeCommand(command);
}

Outcome Interpreter::runStep(unsigned index, const std::string& command, const std::string& text,
                             const std::function<Outcome()>& body, const std::string& where) {
    RunEvents& events = *context.events;
    events.stepBegin(index, command, text);
    stream->takeLogFailure();  // one shown before this step is no failure of it
    Outcome outcome;
    try {
        outcome = body();
        // The log or the events that could not be written while the step ran: an error line the
        // command did not report as its own, which still ends a strict run.
        std::string unreported = stream->takeLogFailure();
        const std::string eventFailure = reportEventFailure();
        if (unreported.empty()) unreported = eventFailure;
        if (outcome.ok() && context.stopAtFirstError && !unreported.empty()) {
            outcome = Outcome::failed(unreported, ErrorClass::Input);
        }
        if (!outcome.ok() && outcome.errorClass == ErrorClass::Usage && !where.empty()) {
            stream->writeErrorDetail(where, true);
        }
    } catch (const std::exception& error) {
        events.stepEnd(Outcome::failed(error.what(), classify(error)));
        reportEventFailure();
        throw;
    }
    events.stepEnd(outcome);
    // The step's own end that could not be written ends a strict run all the same.
    const std::string endFailure = reportEventFailure();
    if (outcome.ok() && context.stopAtFirstError && !endFailure.empty()) {
        outcome = Outcome::failed(endFailure, ErrorClass::Input);
    }
    settle(outcome);
    return outcome;
}

std::string Interpreter::reportEventFailure() {
    const std::string line = context.events->takeFailure();
    if (line.empty()) return line;
    stream->writeLogFile(line, true);
    context.events->noteFailure(line, ErrorClass::Input);
    return line;
}

ErrorClass Interpreter::classify(const std::exception& error) const {
    return ClassedError::of(error);
}

void Interpreter::openConnection(const std::vector<std::string>& tokens) {
    const ModeParams mode = interpretMode(tokens);
    prepareConnection(mode);
    callFactory(mode);
}

CommandParams Interpreter::matchCommand(const std::string& line) {
    // Nothing of a comment is a parameter (an expected CRC followed by one is still compared).
    lineTokens = util->commandTokensAt(line);
    if (lineTokens.size() > MAX_TOKENS_PER_LINE) {
        throw std::runtime_error("[ERROR_MESSAGE]A script line holds more than 255 tokens!");
    }
    const std::optional<Command> word =
        lineTokens.empty() ? std::nullopt : util->commandOf(lineTokens[0].text);
    if (!word) throw std::runtime_error("Command is invalid!");
    CommandParams command;
    command.command = *word;
    for (size_t i = 1; i < lineTokens.size(); ++i) command.params.push_back(lineTokens[i].text);
    return command;
}

ModeParams Interpreter::interpretMode(const std::vector<std::string>& tokens) {
    const ModeLine line(tokens, *util);
    const ModeParams mode = line.settle(
        modeParams, deviceOverride,
        [this](const std::string& text) { stream->writeLogFile(text, false); },
        [this](const std::string& text) { stream->writeUnlogged(text + "\n"); });
    if (!line.refusedRate(mode.protocol).empty()) {
        stream->writeLogFile(line.refusedRateWarning(mode.protocol), true);
    }
    return mode;
}

uint16_t Interpreter::segmentSizeOf(Family family) {
    return family == Family::R7xx ? SEGMENT_SIZE_32BIT : SEGMENT_SIZE_16BIT;
}

void Interpreter::prepareConnection(const ModeParams& mode) {
    uint16_t passwordLength = 32;
    if (mode.family == Family::R7xx) passwordLength = 256;
    else if (mode.family == Family::G871x) passwordLength = 16;
    util->initDefaultPassword(passwordLength);

    const AnswerLayout layout = FactoryCommunication::layoutOf(mode.protocol);
    stream->setBufferProperties(layout.dataPerPacket, layout.dataOffset(), layout.checksumBytes,
                                segmentSizeOf(mode.family));
}

void Interpreter::callFactory(const ModeParams& mode) {
    closeConnection();
    runner.reset();  // it borrows the objects replaced here
    modeParams = mode;  // the transport keeps a pointer to it
    context.events->noteDevice(mode.protocol == Protocol::Usb ? "USB" : mode.comPort);
    target = targetFactory.set(&modeParams, util);
    comm.reset();  // the old port is closed before the new transport exists
    modeParams.settleMs = settleMs;
    comm = commFactory.set(&modeParams, util);
    runner = std::make_unique<CommandRunner>(*comm, *target, *stream, *util, modeParams, context);
    const std::string started =
        ClassedError::within(ErrorClass::Link, [&] { return comm->init(&modeParams); });
    if (!started.empty()) stream->writeUnlogged(started + "\n");
}

Outcome Interpreter::executeCommand(const CommandParams& command) {
    requireConnection();
    return runner->execute(command);
}

Outcome Interpreter::eraseSegments(const ProgrammedMemory& image, Command command,
                                   uint32_t segmentSize) {
    requireConnection();
    return runner->eraseSegments(image, command, segmentSize);
}

Outcome Interpreter::verifyImage(const ProgrammedMemory& image,
                                 ProgrammedMemory::Segment* failed) {
    requireConnection();
    return runner->verifyImage(image, failed);
}

void Interpreter::checkImageFits(const ProgrammedMemory& image, Command write) {
    if (!target) return;
    CommandParams packet;
    packet.command = write;
    for (const ProgrammedMemory::Segment& segment : image.segments) {
        DataBlock whole;
        whole.startAddress = segment.start;
        whole.data.assign(segment.length, 0xFF);
        target->selectRxCommand(&packet, &whole);
    }
}

void Interpreter::requireConnection() const {
    if (!runner) throw std::runtime_error(NO_CONNECTION);
}

void Interpreter::closeConnection() {
    if (comm) comm->close();
}

const ModeParams& Interpreter::retModeParams() const { return modeParams; }

RunContext& Interpreter::runContext() { return context; }

void Interpreter::settle(const Outcome& outcome) const {
    if (!outcome.ok() && context.stopAtFirstError) {
        throw StrictStop(outcome.error, outcome.errorClass);
    }
}

