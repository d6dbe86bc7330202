#pragma once
// Runs the real binaries through the shared launchers: trelvo-sim, and trelvo on a script
// written to a temporary folder.

#include <string>
#include <vector>

#include "support/SimLauncher.h"

namespace e2e {

// A temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }
    std::string write(const std::string& name, const std::string& content) const;
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;
    // Names in the folder that begin with `prefix`.
    std::vector<std::string> list(const std::string& prefix = "") const;

private:
    std::string dir;
};

// The simulated target (pseudo-terminal or USB socket): one launcher for every test folder.
using SimTarget = support::SimLauncher;
using support::SimLink;
using support::uniqueName;

struct RunResult {
    std::string output;  // standard output and standard error, colour escapes kept
    int exitStatus = -1;
};

// Runs build/trelvo with the arguments; `input` is fed to standard input. `environment` holds
// NAME=value entries set on top of this process's own (e.g. SimTarget::hidEnvironment()).
RunResult runTrelvo(const std::vector<std::string>& args, const std::string& input = "",
                    int timeoutSeconds = 180, const std::vector<std::string>& environment = {});
// The same run from `dir` (command-line mode resolves files and writes its log against the
// current directory); the test's own directory is set back after.
RunResult runIn(const TempDir& dir, const std::vector<std::string>& args,
                const std::vector<std::string>& environment = {});
// The same for any program of the build, named by its path.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& input = "", int timeoutSeconds = 180,
                     const std::vector<std::string>& environment = {});

// The output with the console colour escapes removed.
std::string plain(const std::string& output);

}  // namespace e2e
