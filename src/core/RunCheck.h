#pragma once
// The check of a whole run before its first connection (strict mode): every line of the script,
// or every step the options select, taken the way it would be taken when it runs (command words
// and their families, parameters and numbers, MODE tokens, unit data) and every file it would
// read read through with the readers of the run. Nothing is sent; every problem found is kept,
// not only the first. A file an earlier line writes (a memory dump read back later) is not
// there yet and is left to its own line.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "target/TargetInterface.h"
#include "util/Records.h"
#include "util/Util.h"

class ScripterStream;

class RunCheck {
public:
    struct Problem {
        std::string message;               // the error line, as the run would write it
        std::vector<std::string> details;  // the lines after it, "at line N: ..." last
    };

    // File names are taken relative to `basePath`; `deviceOverride` is TRELVO_DEVICE.
    RunCheck(ScripterStream& stream, Util& util, std::string basePath, std::string deviceOverride,
             bool haveUnitData);
    ~RunCheck();

    // Every line of the script at `scriptPath`, in order, as the script loop takes it.
    void checkScript(const std::string& scriptPath);
    // A MODE line's tokens: the connection the commands after it are checked for (none after
    // a refusal: those commands are checked for their files only).
    void checkMode(const std::vector<std::string>& tokens, const std::string& where = "");
    // One command on that connection, as executeCommand would take it.
    void checkCommand(const CommandParams& command, const std::string& where = "");
    // The connection's mode; empty before a good MODE.
    const std::optional<ModeParams>& mode() const { return connection; }
    // A problem of the caller's own, from the error that the run would end with.
    void add(const std::exception& error, const std::string& where = "");
    void add(const std::string& message, std::vector<std::string> details = {},
             const std::string& where = "");

    const std::vector<Problem>& problems() const { return found; }
    // The verification image of an image a command named by `fileName` and the check read
    // without a refusal, built for the connection's family; null for any other.
    const ProgrammedMemory* verificationOf(const std::string& fileName) const;
    // Writes every problem as an error line and the lines after it.
    void report() const;

    // "at line N: TEXT", the line after a message that refuses line N.
    static std::string atLine(unsigned number, const std::string& shownLine);
    // The refusal of a file command whose name a separator cut, with a line after it that says
    // to quote the name: `tokens` are those of `line` (the command word first).
    static void checkFileName(const CommandParams& command, const Util& util,
                              const std::string& line, const std::vector<Util::Token>& tokens);

private:
    void checkParameters(const CommandParams& command);
    void checkFiles(const CommandParams& command);

    ScripterStream& stream;
    Util& util;
    std::string basePath;
    std::string deviceOverride;
    bool haveUnitData;
    std::optional<ModeParams> connection;
    std::unique_ptr<TargetInterface> builder;  // of the connection's family
    std::set<std::string> written;             // dumps of the lines checked so far
    std::map<std::string, ProgrammedMemory> images;  // by the name given
    std::vector<Problem> found;
};
