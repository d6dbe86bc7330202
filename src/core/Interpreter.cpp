#include "core/Interpreter.h"

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cstdlib>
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
        const std::string word = util->checkExistence(words[0], util->ptrCommandsVector())
                                     ? util->commandWord(static_cast<Command>(util->retNumToEnum()))
                                     : words[0];
        // A strict run checks the whole script before a line can reach a target.
        if (word != util->commandWord(Command::LOG)) preflight();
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
        // An error line the command did not report as its own (the log could not be written)
        // still ends a strict run.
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
        throw;
    }
    events.stepEnd(outcome);
    return settle(outcome);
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
    lineTokens = util->commandTokensAt(line);
    tokens.clear();
    for (const Util::Token& token : lineTokens) tokens.push_back(token.text);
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
    const ModeLine line(*modeTokens, *util);
    modeParams = line.settle(
        modeParams, deviceOverride,
        [this](const std::string& text) { stream->writeLogFile(text, false); }, true);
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
