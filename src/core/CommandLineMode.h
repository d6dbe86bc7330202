#pragma once
// Command-line mode: the option table and the fixed sequence of steps it selects. Each step
// builds the records of its command and runs them through the interpreter's own operations
// (interpretMode, callFactory, executeCommand), as the script loop does; it decides, from the
// outcome, whether the run goes on.

#include <optional>
#include <string>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

#include "core/Outcome.h"
#include "util/Records.h"

class Interpreter;
class RunCheck;
class ScripterStream;
class Util;

class CommandLineMode {
public:
    CommandLineMode(Interpreter& interpreter, Util& util, ScripterStream& stream);

    // Parses the arguments and runs the steps; true only when the parser refused them.
    bool run(int argc, char** argv);
    static std::string exitSpecsInfo();
    // How the program is called, in both modes, with two examples.
    static std::string synopsis();
    // What --help adds after the option table: the synopsis, the environment, the exit statuses.
    static std::string helpEpilogue();

private:
    class OptionCheck;  // the options' values, as the check of the steps reads them

    static boost::program_options::options_description optionTable();
    void runSteps(boost::program_options::variables_map& vm, int argc, char** argv);
    // A strict run's check of every step the options select, before the first connection.
    void checkSteps(const boost::program_options::variables_map& vm, RunCheck& check) const;
    void checkUntilWrite(const OptionCheck& options, const ModeParams& mode) const;
    void checkAfterWrite(const OptionCheck& options, Family family) const;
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
    // What the write step erases before it writes.
    enum class WriteErase {
        Nothing,   // erased already (or nothing to erase)
        Segments,  // each segment the image covers (ERASE_SEGMENT)
        Changed,   // only the segments that differ (ERASE_CHANGED), written alone
    };
    WriteErase erase(bool given, const std::string& value, bool writing);
    // -w's image read and summed up before anything is erased; `checked` is what a strict
    // run's check found, taken instead of a second reading.
    void checkImage(const std::string& fileName, const std::optional<ProgrammedMemory>& checked);
    void write(const std::string& value, WriteErase how);
    void read(const std::string& value);
    void verify(const std::string& value, bool written);
    void lockJtag(bool passwordGiven, const std::string& password);
    void exit(const std::string& value);

    void readVerificationImage(const std::string& fileName);
    // Logs `logLine` and runs `command` as a step of the events; a strict stop ends the run.
    Outcome runCommand(const CommandParams& command, const std::string& logLine);
    // The same without a log line of its own.
    Outcome runSilently(const CommandParams& command, const std::string& text);
    // An error line of a step's own; in strict mode it ends the run.
    void errorLine(const std::string& line);

    Interpreter& in;
    Util& util;
    ScripterStream& stream;
    unsigned step = 0;                    // of the fixed sequence, for the events
    std::vector<std::string> modeTokens;  // -n's family word, before -i's tokens
};
