#include "core/Interpreter.h"

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <optional>
#include <stdexcept>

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

void Interpreter::mainControllerScript() {
    unsigned lineNumber = 0;
    while (stream->getLine()) {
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
    if (comm) comm->close();
}

void Interpreter::preflight(const std::function<void(RunCheck&)>& cliSteps) {
    if (!context.stopAtFirstError || preflightDone) return;
    preflightDone = true;
    const ErrorClass saved = context.phase;
    context.phase = ErrorClass::Input;
    RunCheck check(*stream, *util, context.scriptPath, deviceOverride, !context.unitData.empty());
    if (cliSteps) {
        cliSteps(check);
    } else {
        check.checkScript(context.scriptPath);
    }
    if (!check.problems().empty()) {
        check.report();
        throw StrictStop(check.problems().front().message);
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
    if (currentCommand.command == Command::LOG) {
        try {
            return executeCommand(currentCommand);
        } catch (const std::exception& error) {
            throw DetailedError(error.what(), {LOG_AFTER_MODE});
        }
    }
    RunCheck::checkFileName(currentCommand, *util, line, lineTokens);
    return executeCommand(currentCommand);
}

Outcome Interpreter::runStep(unsigned index, const std::string& command, const std::string& text,
                             const std::function<Outcome()>& body, const std::string& where) {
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
        if (!outcome.ok() && outcome.errorClass == ErrorClass::Usage && !where.empty()) {
            stream->writeErrorDetail(where, true);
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
    const std::string started = comm->init(&modeParams);
    if (!started.empty()) stream->writeUnlogged(started + "\n");
}

void Interpreter::matchCommand(const std::string& line) {
    // Nothing of a comment is a parameter (an expected CRC followed by one is still compared).
    lineTokens = util->commandTokensAt(line);
    tokens.clear();
    for (const Util::Token& token : lineTokens) tokens.push_back(token.text);
    if (tokens.size() > MAX_TOKENS_PER_LINE) {
        throw std::runtime_error("[ERROR_MESSAGE]A script line holds more than 255 tokens!");
    }
    const std::optional<Command> command = tokens.empty() ? std::nullopt : util->commandOf(tokens[0]);
    if (!command) throw std::runtime_error("Command is invalid!");
    currentCommand.command = *command;
    currentCommand.params.assign(tokens.begin() + 1, tokens.end());
}

void Interpreter::interpretMode(std::vector<std::string>* modeTokens) {
    const ModeLine line(*modeTokens, *util);
    modeParams = line.settle(
        modeParams, deviceOverride,
        [this](const std::string& text) { stream->writeLogFile(text, false); },
        [this](const std::string& text) { stream->writeUnlogged(text + "\n"); });
    if (!line.refusedRate(modeParams.protocol).empty()) {
        stream->writeLogFile(line.refusedRateWarning(modeParams.protocol), true);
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
    if (!runner) throw std::runtime_error(NO_CONNECTION);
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
