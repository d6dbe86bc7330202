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
class RunCheck;
class ScripterStream;
class Util;

class CommandLineMode {
public:
    explicit CommandLineMode(Interpreter& interpreter);

    // Parses the arguments and runs the steps; true only when the parser refused them.
    bool run(int argc, char** argv);
    static std::string exitSpecsInfo();
    // How the program is called, in both modes, with two examples.
    static std::string synopsis();
    // What --help adds after the option table: the synopsis, the environment, the exit statuses.
    static std::string helpEpilogue();

private:
    // A strict run's check of every step the options select, before the first connection.
    void checkSteps(const boost::program_options::variables_map& vm, RunCheck& check) const;
    // The values of the options, read as their steps read them; each throws the step's refusal,
    // with a line after it that lists what the option takes.
    std::vector<std::string> connectionTokens(const std::string& value) const;
    std::string speedRate(const std::string& value) const;
    // -e's bracket form: ERASE_SEGMENT(_32) at its address.
    CommandParams eraseSegmentCommand(const std::string& value, Family family) const;
    // -r: TX_DATA_BLOCK(_32) of start, length and file; "" in `refusal` unless end < start.
    CommandParams readCommand(const std::string& value, Family family, std::string* refusal) const;
    // -v's bracket form: one CRC check of the range.
    CommandParams crcCommand(const std::string& value, Family family) const;
    // -z: SET_PC, SET_PC_32 or REBOOT_RESET with its address; "" in `refusal` unless the value
    // names none of them.
    CommandParams exitCommand(const std::string& value, std::string* refusal) const;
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
