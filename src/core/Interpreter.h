#pragma once
// The run controller: constructing it performs the whole run (script loop or
// command-line sequence); destroying it releases the target connection. It owns the
// connection of the last MODE and the runner that executes commands on it.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comm/CommInterface.h"
#include "core/CommandRunner.h"
#include "core/FactoryCommunication.h"
#include "core/FactoryTarget.h"
#include "core/Outcome.h"
#include "core/RunContext.h"
#include "core/RunEnvironment.h"
#include "target/TargetInterface.h"
#include "util/Records.h"
#include "util/Util.h"

class ScripterStream;
class RunEvents;
class RunCheck;

class Interpreter {
public:
    static constexpr size_t MAX_TOKENS_PER_LINE = 255;
    static constexpr const char* NO_CONNECTION =
        "[ERROR_MESSAGE]No connection to a target: give --initComm (-i) for this step!";
    // The line after the refusal of a LOG that follows a MODE.
    static constexpr const char* LOG_AFTER_MODE =
        "LOG is only valid before the first MODE line: it opens the log for the whole run.";

    // `events` may be null: the run then writes none.
    Interpreter(int argc, char** argv, Util* util, ScripterStream* stream,
                const RunEnvironment& environment = RunEnvironment::fromProcess(),
                RunEvents* events = nullptr);
    ~Interpreter();
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;

    void mainControllerScript();
    bool mainControllerCli(int argc, char** argv);
    void matchCommand(const std::string& line);
    void interpretMode(std::vector<std::string>* tokens);
    void callFactory();
    // Runs the current command (callers store it in currentCommand first).
    Outcome executeCommand(CommandParams command);
    std::string exitSpecsInfo() const;
    // The command line could not be parsed (nothing was run).
    bool retCliParseError() const;

private:
    friend class CommandLineMode;

    void run(int argc, char** argv);
    // In strict mode, once, before anything can reach a target: the whole script (or, through
    // `cliSteps`, the options' steps) checked; every problem is written and the run ends.
    void preflight(const std::function<void(RunCheck&)>& cliSteps = {});
    // Once, before the first connection: the unit data fits the family of every MODE line
    // under which RX_UNIT_DATA writes it; throws naming TRELVO_UNIT_DATA otherwise.
    void checkUnitData();
    // One script line: LOG and MODE as script control, anything else as a command.
    Outcome executeLine(const std::string& line);
    // Runs `body` as step `index` of the run's events; a strict stop ends the run after it.
    // `where` ("at line N: ...") follows an error line by which the program refused the step.
    Outcome runStep(unsigned index, const std::string& command, const std::string& text,
                    const std::function<Outcome()>& body, const std::string& where = "");
    // Writes the error line of an event stream whose write failed, once; true when it did.
    bool reportEventFailure();
    // What a run-ending error is about, for the events.
    ErrorClass classify(const std::exception& error) const;
    void openConnection();
    // Ends the run when no connection exists, so nothing is sent into the void.
    void requireConnection() const;
    // A strict stop ends the run here (status 1); any other outcome is handed back.
    const Outcome& settle(const Outcome& outcome) const;
    // An error line of the run controller's own; in strict mode it ends the run.
    void errorLine(const std::string& line);
    // The outcome of a step that wrote `line` itself: a stop in strict mode, else a failure.
    Outcome failedStep(const std::string& line) const;

    Util* util;
    ScripterStream* stream;
    RunContext context;  // script path, verbose, strict, what is running
    bool preflightDone = false;
    bool unitDataChecked = false;
    bool logEnabled = false;
    uint16_t commandCount = 0;
    std::vector<std::string> tokens;
    std::vector<Util::Token> lineTokens;  // the same, with where they stand in the line
    std::string lineWhere;  // "at line N: ..." of the script line running; "" between lines
    CommandParams currentCommand;
    ModeParams modeParams;
    std::string optionValue;
    std::vector<std::string> cliTokens;
    bool jtagPasswordRequested = false;
    bool cliParseError = false;
    std::string deviceOverride;  // TRELVO_DEVICE
    uint32_t settleMs;           // TRELVO_SETTLE_MS
    FactoryCommunication commFactory;
    FactoryTarget targetFactory;
    std::unique_ptr<TargetInterface> target;
    std::unique_ptr<CommInterface> comm;
    std::unique_ptr<CommandRunner> runner;  // on `comm` and `target`, replaced with them
    std::unique_ptr<RunEvents> ownEvents;   // when the caller gave none
};
