#include <unistd.h>

#include <chrono>
#include <iostream>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/CommandLineMode.h"
#include "core/Interpreter.h"
#include "core/InterruptWatch.h"
#include "core/RunEnvironment.h"
#include "core/RunEvents.h"
#include "core/RunInterrupted.h"
#include "core/StrictStop.h"
#include "stream/ScripterStream.h"
#include "util/DetailedError.h"
#include "util/JournalAppend.h"
#include "util/JournalEntry.h"
#include "util/Util.h"

namespace {

// Script mode when the first argument ends in "txt", in any letter case; an option never
// names a script, whatever its value's name ends in.
bool isScriptName(int argc, char** argv, Util& util) {
    if (argc < 2) return true;
    const std::string first = argv[1];
    if (first.compare(0, 1, "-") == 0) return false;
    return first.size() > 3 && util.compareString(first.substr(first.size() - 3), "txt");
}

// A run-ending error: its message, then the lines that say more about it.
void writeRunError(ScripterStream& stream, const std::exception& error) {
    stream.writeErrorLine(error.what(), true);
    for (const std::string& detail : DetailedError::detailsOf(error)) {
        stream.writeErrorDetail(detail, true);
    }
}

// A usage error: its message on standard error, then how the program is called.
void writeUsageError(const std::string& message) {
    std::cerr << message << "\n\n" << CommandLineMode::synopsis() << std::flush;
}

// The arguments as the events show them: the JTAG password's value is a secret.
std::vector<std::string> maskedArguments(int argc, char** argv) {
    // Three spellings are covered: "-p abc" becomes "-p ********", "--pw=abc" becomes
    // "--pw=********" and "-pabc" becomes "-p********". The option itself stays readable.
    std::vector<std::string> args;
    bool valueNext = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (valueNext && !arg.empty() && arg[0] != '-') {
            arg = "********";
        } else if (arg.rfind("--pw", 0) == 0 && arg.find('=') != std::string::npos) {
            arg = arg.substr(0, arg.find('=') + 1) + "********";
        } else if (arg.rfind("-p", 0) == 0 && arg.size() > 2 && arg[1] != '-') {
            arg = "-p********";
        }
        // Looks at the argument after masking: neither "********" nor "-p********" matches, so one
        // option hides at most the one word after it.
        valueNext =
            arg == "-p" || (arg.rfind("--pw", 0) == 0 && arg.find('=') == std::string::npos);
        args.push_back(arg);
    }
    return args;
}

// The run's traceability line for TRELVO_JOURNAL.
journal::Entry journalEntry(const RunEnvironment& environment, const RunEvents& events,
                            std::time_t started, double seconds, const std::string& script,
                            const std::string& result, const std::string& logPath) {
    journal::Entry entry;
    entry.started = started;
    entry.station = journal::hostName();
    entry.device = environment.device.empty() ? events.device() : environment.device;
    // The device name as given stands in when realpath cannot resolve it.
    entry.resolved = entry.device;
    if (char* real = ::realpath(entry.device.c_str(), nullptr)) {
        entry.resolved = real;
        // realpath allocates the result when its second argument is null, so it must be freed
        // here.
        std::free(real);
    }
    entry.script = script;
    for (const auto& image : events.images()) entry.images.push_back({image.file, image.sha256});
    if (!environment.unitDataText.empty()) entry.unitData = environment.unitDataText;
    entry.result = result;
    if (!events.firstErrorText().empty()) entry.firstError = events.firstErrorText();
    if (const char* errorClass = events.firstErrorClass()) entry.errorClass = errorClass;
    entry.seconds = seconds;
    if (!logPath.empty()) entry.log = logPath;
    return entry;
}

constexpr int EXIT_ERROR_LINE = 1;
constexpr int EXIT_USAGE = 2;

// How the run ended.
struct RunEnd {
    bool ended = false;  // by an error, not at the end of the script or steps
    bool usage = false;
    bool interrupted = false;
    int interruptStatus = 0;
};

// What the exit status says: how the run ended, whether any error line was written, and what
// the environment asks of a default run.
int exitStatus(const RunEnd& end, bool failed, const RunEnvironment& environment) {
    if (end.usage) return EXIT_USAGE;
    if (end.interrupted) return end.interruptStatus;
    if (!failed) return 0;
    // A caller built around the status 0 of every default run keeps it on request.
    return environment.exitZero && !environment.strict ? 0 : EXIT_ERROR_LINE;
}

// The whole run; what ended it is written here, the one place that catches.
RunEnd runInterpreter(int argc, char** argv, Util& util, ScripterStream& stream,
                      const RunEnvironment& environment, RunEvents& events) {
    RunEnd end;
    try {
        Interpreter interpreter(argc, argv, &util, &stream, environment, &events);
        if (interpreter.retCliParseError()) {
            // The parser's own words went to standard error; the stream says it failed too.
            events.noteFailure("The command line could not be parsed", ErrorClass::Usage);
            end.ended = true;
            end.usage = true;
        }
    } catch (const StrictStop&) {
        end.ended = true;  // the line is written already
    } catch (const RunInterrupted& e) {
        stream.writeErrorLine(e.what(), true);
        end.interruptStatus = e.exitStatus();
        end.interrupted = true;
    } catch (const UsageError& e) {
        // No script name: nothing was run, so how to run the program is the answer.
        end.ended = true;
        end.usage = true;
        events.noteFailure(e.what(), ErrorClass::Usage);
        writeUsageError(e.what());
    } catch (const std::exception& e) {
        end.ended = true;
        // A read cut short by the signal ends in some other error: the signal is the news.
        if (InterruptWatch::pending() != 0) {
            const RunInterrupted interruption = InterruptWatch::interruption("");
            stream.writeErrorLine(interruption.what(), true);
            end.interruptStatus = interruption.exitStatus();
            end.interrupted = true;
        } else {
            writeRunError(stream, e);
        }
    } catch (...) {
        stream.writeErrorLine("[ERROR_MESSAGE]Unexpected failure!", true);
        events.noteFailure("[ERROR_MESSAGE]Unexpected failure!", ErrorClass::None);
        end.ended = true;
    }
    return end;
}

// Appends the run's traceability line to TRELVO_JOURNAL; when it cannot be appended, its error
// line is written and returned ("" when it was appended).
std::string appendJournal(int argc, char** argv, bool cliMode, const RunEnvironment& environment,
                   const RunEvents& events, std::time_t started, double seconds,
                   const std::string& result, ScripterStream& stream) {
    std::string script = argc > 1 && !cliMode ? argv[1] : "";
    if (cliMode) {
        // The options stand for the script, their secret masked as in the events.
        script = "trelvo";
        for (const std::string& arg : maskedArguments(argc, argv)) script += " " + arg;
    }
    try {
        journal::append(environment.journal,
                        journal::line(journalEntry(environment, events, started, seconds, script,
                                                   result, stream.retLogFilePath())));
        return "";
    } catch (const std::exception& e) {
        stream.writeErrorLine(e.what(), true);
        return e.what();
    }
}

}  // namespace

int main(int argc, char** argv) {
    auto util = std::make_unique<Util>();
    const bool cliMode = !isScriptName(argc, argv, *util);
    auto stream = std::make_unique<ScripterStream>(util.get(), cliMode);
    InterruptWatch interrupts;
    RunEnvironment environment;
    try {
        environment = RunEnvironment::fromProcess();
    } catch (const UsageError& e) {
        stream->setColour(::isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr);
        stream->writeErrorLine(e.what(), true);
        return EXIT_USAGE;  // nothing has been touched
    }
    // Colour escapes are for a terminal: pipes, tee and the gang's outputs get plain text.
    stream->setColour(environment.colourWanted(::isatty(STDOUT_FILENO) == 1));
    if (!cliMode && argc > 2) {
        std::string stray;
        for (int i = 2; i < argc; ++i) stray += std::string(stray.empty() ? "" : " ") + argv[i];
        writeUsageError("[ERROR_MESSAGE]Arguments after the script's name " +
                        std::string(argv[1]) + ": " + stray +
                        " (a script takes none; options select command-line mode)");
        return EXIT_USAGE;
    }
    std::unique_ptr<RunEvents> events;
    try {
        events = environment.events.empty() ? std::make_unique<RunEvents>()
                                            : std::make_unique<RunEvents>(environment.events);
    } catch (const std::exception& e) {
        stream->writeErrorLine(e.what(), true);  // before the target is touched
        return exitStatus(RunEnd(), true, environment);
    }
    const std::time_t started = std::time(nullptr);
    const auto startedAt = std::chrono::steady_clock::now();
    if (!environment.journal.empty()) events->keepImages();
    events->runBegin(ScripterStream::VERSION_LINE, cliMode, argc > 1 && !cliMode ? argv[1] : "",
                     maskedArguments(argc, argv), environment.device, environment.unitDataText);
    // Events that cannot be written are said; a strict run then touches nothing.
    const std::string eventFailure = events->takeFailure();
    if (!eventFailure.empty()) {
        stream->writeLogFile(eventFailure, true);
        if (environment.strict) return EXIT_ERROR_LINE;
        events->noteFailure(eventFailure, ErrorClass::Input);
    }

    const RunEnd end = runInterpreter(argc, argv, *util, *stream, environment, *events);
    bool failed = end.ended || end.interrupted || stream->retErrorLineCount() > 0;
    int status = exitStatus(end, failed, environment);
    if (!environment.journal.empty()) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
        const std::string result = end.interrupted ? "stopped" : failed ? "failed" : "programmed";
        const std::string journalError = appendJournal(argc, argv, cliMode, environment, *events,
                                                       started, seconds, result, *stream);
        if (!journalError.empty()) {
            // A unit without its record is not a finished unit.
            events->noteFailure(journalError, ErrorClass::Input);
            failed = true;
            status = exitStatus(end, failed, environment);
        }
    }
    events->runEnd(end.interrupted ? "interrupted"
                   : failed        ? "failed"
                                   : "ok",
                   status, stream->retErrorLineCount(), stream->retLogFilePath());
    const std::string endFailure = events->takeFailure();
    if (!endFailure.empty()) {
        stream->writeLogFile(endFailure, true);
        // An error line like any other, though the run's end was written without it.
        if (status == 0) status = exitStatus(end, true, environment);
    }
    stream.reset();  // closes its files; still uses util
    util.reset();
    return status;
}
