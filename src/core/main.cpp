#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "core/Interpreter.h"
#include "core/InterruptWatch.h"
#include "core/RunEnvironment.h"
#include "core/RunInterrupted.h"
#include "stream/ScripterStream.h"
#include "stream/StrictStop.h"
#include "util/Util.h"

namespace {

// Script mode when the first argument ends in "txt", in any letter case.
bool isScriptName(int argc, char** argv, Util& util) {
    if (argc < 2) return true;
    const std::string first = argv[1];
    return first.size() > 3 && util.compareString(first.substr(first.size() - 3), "txt");
}

constexpr int EXIT_ERROR_LINE = 1;
constexpr int EXIT_USAGE = 2;

}  // namespace

int main(int argc, char** argv) {
    auto util = std::make_unique<Util>();
    auto stream = std::make_unique<ScripterStream>(util.get(), !isScriptName(argc, argv, *util));
    InterruptWatch interrupts;
    RunEnvironment environment;
    try {
        environment = RunEnvironment::fromProcess();
    } catch (const UsageError& e) {
        stream->writeLogFile(e.what(), true);
        return EXIT_USAGE;  // nothing has been touched
    }
    const bool strict = environment.strict;
    stream->setStrict(strict);
    int status = 0;
    try {
        Interpreter interpreter(argc, argv, util.get(), stream.get(), environment);
        if (strict && interpreter.retCliParseError()) status = EXIT_USAGE;
    } catch (const StrictStop&) {
        status = EXIT_ERROR_LINE;  // the line is written already
    } catch (const RunInterrupted& e) {
        stream->setStrict(false);  // this line ends the run anyway
        stream->writeLogFile(e.what(), true);
        status = e.exitStatus();
    } catch (const std::exception& e) {
        stream->setStrict(false);
        // A read cut short by the signal ends in some other error: the signal is the news.
        if (InterruptWatch::pending() != 0) {
            const RunInterrupted interrupted = InterruptWatch::interruption("");
            stream->writeLogFile(interrupted.what(), true);
            status = interrupted.exitStatus();
        } else {
            stream->writeLogFile(e.what(), true);
            if (strict) status = EXIT_ERROR_LINE;
        }
    } catch (...) {
        stream->setStrict(false);
        stream->writeLogFile("[ERROR_MESSAGE]Unexpected failure!", true);
        if (strict) status = EXIT_ERROR_LINE;
    }
    stream.reset();  // closes its files; still uses util
    util.reset();
    return status;
}
