#include <memory>
#include <stdexcept>

#include "core/InterruptWatch.h"
#include "core/Interpreter.h"
#include "core/RunInterrupted.h"
#include "stream/ScripterStream.h"
#include "util/Util.h"

namespace {

// Script mode when the first argument ends in "txt", in any letter case.
bool isScriptName(int argc, char** argv, Util& util) {
    if (argc < 2) return true;
    const std::string first = argv[1];
    return first.size() > 3 && util.compareString(first.substr(first.size() - 3), "txt");
}

}  // namespace

int main(int argc, char** argv) {
    auto util = std::make_unique<Util>();
    auto stream = std::make_unique<ScripterStream>(util.get(), !isScriptName(argc, argv, *util));
    InterruptWatch interrupts;
    int status = 0;
    try {
        Interpreter interpreter(argc, argv, util.get(), stream.get());
    } catch (const RunInterrupted& e) {
        stream->writeLogFile(e.what(), true);
        status = e.exitStatus();
    } catch (const std::exception& e) {
        // A read cut short by the signal ends in some other error: the signal is the news.
        if (InterruptWatch::pending() != 0) {
            const RunInterrupted interrupted(
                InterruptWatch::pending(),
                "[ERROR_MESSAGE]Interrupted by " + InterruptWatch::signalName(InterruptWatch::pending()) + "!");
            stream->writeLogFile(interrupted.what(), true);
            status = interrupted.exitStatus();
        } else {
            stream->writeLogFile(e.what(), true);
        }
    } catch (...) {
        stream->writeLogFile("[ERROR_MESSAGE]Unexpected failure!", true);
    }
    stream.reset();  // closes its files; still uses util
    util.reset();
    return status;
}
