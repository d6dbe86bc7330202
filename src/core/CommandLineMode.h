#pragma once
// Command-line mode: the option table and the fixed sequence of steps it selects. Each step
// fills the interpreter's current command and runs it through Interpreter::executeCommand,
// as a script line would.

#include <string>
#include <vector>

#include <boost/program_options/variables_map.hpp>

#include "core/Outcome.h"
#include "util/Records.h"

class Interpreter;
class ScripterStream;
class Util;

class CommandLineMode {
public:
    explicit CommandLineMode(Interpreter& interpreter);

    // Parses the arguments and runs the steps; true only when the parser refused them.
    bool run(int argc, char** argv);
    static std::string exitSpecsInfo();

private:
    // The files the options name for reading, as the commands that will read them.
    std::vector<CommandParams> inputFiles(const boost::program_options::variables_map& vm) const;
    // The steps, in the order they run.
    void preparation(bool quiet, bool noLog, bool debug, int argc, char** argv,
                     const std::string& jtagPassword);
    void device(const std::string& value);
    void connect(const std::string& value);
    void unlock(const std::string& value);
    void speed(const std::string& value);
    void unlockInfo();
    // Returns whether segment-erase mode is on for the write step.
    bool erase(bool given, const std::string& value, bool writing);
    void write(const std::string& value, bool segmentErase);
    void read(const std::string& value);
    void verify(const std::string& value, bool written);
    void lockJtag(bool passwordGiven, const std::string& password);
    void exit(const std::string& value);

    void readVerificationImage(const std::string& fileName);
    // Logs `logLine` and runs `command` with the current parameters as a step of the events;
    // a strict stop ends the run.
    Outcome runCommand(Command command, const std::string& logLine);
    // The same for the current command, without a log line of its own.
    Outcome runSilently(const std::string& text);

    Interpreter& in;
    unsigned step = 0;  // of the fixed sequence, for the events
    Util& util;
    ScripterStream& stream;
    ModeParams& mode;
    CommandParams& current;
};
