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
    // One script line's command and parameters.
    CommandParams matchCommand(const std::string& line);
    // The connection a MODE line's tokens give, from the one before (fields no token sets keep
    // its values); writes the line's notes. Throws the MODE refusals.
    ModeParams interpretMode(const std::vector<std::string>& tokens);
    // What a connection needs before its first command: the default password of its family
    // and the stream's packet sizes.
    void prepareConnection(const ModeParams& mode);
    // Closes the connection there is, then makes the command builder and the transport of
    // `mode`, and the runner on them, and opens the link.
    void callFactory(const ModeParams& mode);
    // Runs `command` on the connection of the last MODE; throws when there is none.
    Outcome executeCommand(const CommandParams& command);
    // The same for the segment erase before a write and the verification of an image, each
    // segment a command of its own.
    Outcome eraseSegments(const ProgrammedMemory& image, Command command, uint32_t segmentSize);
    Outcome verifyImage(const ProgrammedMemory& image, ProgrammedMemory::Segment* failed);
    // Throws the builder's refusal when a part of `image` lies where `write`'s packets cannot
    // carry it (past 0xFFFFFF on a 24-bit family), so that nothing is erased for an image that
    // cannot be written; nothing without a connection.
    void checkImageFits(const ProgrammedMemory& image, Command write);
    // Runs `body` as step `index` of the run's events and returns its outcome; in strict mode
    // a failed one ends the run here. `where` ("at line N: ...") follows an error line by
    // which the program refused the step.
    Outcome runStep(unsigned index, const std::string& command, const std::string& text,
                    const std::function<Outcome()>& body, const std::string& where = "");
    // In strict mode a failed outcome ends the run here (status 1).
    void settle(const Outcome& outcome) const;
    // In strict mode, once, before anything can reach a target: the whole script (or, through
    // `cliSteps`, the options' steps) checked; every problem is written and the run ends.
    void preflight(const std::function<void(RunCheck&)>& cliSteps = {});
    // Ends the run when no connection exists, so nothing is sent into the void.
    void requireConnection() const;
    void closeConnection();
    // The connection of the last MODE (the default one before).
    const ModeParams& retModeParams() const;
    // The settings of the run: script path, verbose, what is running, events.
    RunContext& runContext();
    std::string exitSpecsInfo() const;
    // The command line could not be parsed (nothing was run).
    bool retCliParseError() const;

    // The CRC segment size of a family's verification image.
    static uint16_t segmentSizeOf(Family family);

private:
    void run(int argc, char** argv);
    // Once, before the first connection: the unit data fits the family of every MODE line
    // under which RX_UNIT_DATA writes it; throws naming TRELVO_UNIT_DATA otherwise.
    void checkUnitData();
    // One script line: LOG and MODE as script control, anything else as a command.
    Outcome executeLine(const std::string& line);
    // Writes the error line of an event stream whose write failed, once, and returns it.
    std::string reportEventFailure();
    // What a run-ending error is about, for the events.
    ErrorClass classify(const std::exception& error) const;
    void openConnection(const std::vector<std::string>& tokens);

    Util* util;
    ScripterStream* stream;
    RunContext context;  // script path, verbose, strict, what is running
    bool preflightDone = false;
    bool unitDataChecked = false;
    uint16_t commandCount = 0;
    std::vector<Util::Token> lineTokens;  // of the script line running, where they stand
    std::string lineWhere;  // "at line N: ..." of the script line running; "" between lines
    ModeParams modeParams;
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
