#pragma once
// Runs the real binaries: trelvo-sim on a pseudo-terminal published under a unique
// /dev/tty link, and trelvo on a script written to a temporary folder.

#include <string>
#include <vector>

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

// The simulated target, started on construction and stopped (SIGTERM) on destruction.
class SimTarget {
public:
    explicit SimTarget(const std::string& family, std::vector<std::string> extraArgs = {});
    ~SimTarget();
    SimTarget(const SimTarget&) = delete;
    SimTarget& operator=(const SimTarget&) = delete;

    const std::string& link() const { return linkPath; }
    // Stops the simulator; its --save file is complete afterwards.
    void stop();
    // Lines of its --record file so far.
    std::vector<std::string> record() const;
    std::string recordPath() const { return recordFile; }

private:
    std::string linkPath;
    std::string recordFile;
    int pid = -1;
};

struct RunResult {
    std::string output;  // standard output and standard error, colour escapes kept
    int exitStatus = -1;
};

// Runs build/trelvo with the arguments; `input` is fed to standard input.
RunResult runTrelvo(const std::vector<std::string>& args, const std::string& input = "",
                    int timeoutSeconds = 180);

// The output with the console colour escapes removed.
std::string plain(const std::string& output);

// A unique suffix for this test process.
std::string uniqueName(const std::string& stem);

}  // namespace e2e
