#include "e2e/E2eHarness.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "support/Process.h"

namespace e2e {

namespace {

// Works depth first, because rmdir removes only an empty folder. lstat does not follow links, so a
// symbolic link to a folder is unlinked itself and the tree it points to stays untouched.
void removeTree(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (d) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            // Following "." would recurse into the same folder without end, and ".." would climb
            // out of the tree.
            if (name == "." || name == "..") continue;
            const std::string child = path + "/" + name;
            struct stat st {};
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) removeTree(child);
            else unlink(child.c_str());
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = "/tmp/trelvo-e2e-XXXXXX";
    // mkdtemp creates the folder and replaces the six X characters in the buffer, so the pattern
    // holds the real name afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
}

TempDir::~TempDir() { removeTree(dir); }

std::string TempDir::write(const std::string& name, const std::string& content) const {
    const std::string path = file(name);
    std::ofstream out(path, std::ios::binary);
    out << content;
    return path;
}

// A file that does not exist reads as empty text, not as an error, which lets a test poll for a
// file that a child has yet to create.
std::string TempDir::read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool TempDir::exists(const std::string& name) const {
    return access(file(name).c_str(), F_OK) == 0;
}

std::vector<std::string> TempDir::list(const std::string& prefix) const {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    closedir(d);
    return names;
}

RunResult runTrelvo(const std::vector<std::string>& arguments, const std::string& input,
                    int timeoutSeconds, const std::vector<std::string>& environment) {
    return runProgram(TRELVO_BIN, arguments, input, timeoutSeconds, environment);
}

RunResult runIn(const TempDir& dir, const std::vector<std::string>& args,
                const std::vector<std::string>& environment) {
    const std::unique_ptr<char, void (*)(void*)> here(getcwd(nullptr, 0), std::free);
    if (!here || chdir(dir.path().c_str()) != 0)
        throw std::runtime_error("cannot run from " + dir.path());
    RunResult run = runTrelvo(args, "", 180, environment);
    if (chdir(here.get()) != 0)
        throw std::runtime_error(std::string("cannot go back to ") + here.get());
    return run;
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& input, int timeoutSeconds,
                     const std::vector<std::string>& environment) {
    support::Process::Options options;
    options.command = {program};
    options.command.insert(options.command.end(), arguments.begin(), arguments.end());
    options.environment = environment;
    options.input = input;
    options.out = support::Process::Sink::pipe();
    options.err = support::Process::Sink::out();
    support::Process child(std::move(options));

    // The deadline is set before reading, so reading and waiting share one budget: with 180
    // seconds allowed and 170 spent on output, 10 remain for the exit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    const bool timedOut = child.readToEnd(std::chrono::seconds(timeoutSeconds)) ==
                          support::Process::ReadEnd::TimedOut;
    if (timedOut) child.signal(SIGKILL);
    RunResult result;
    result.output = child.out();
    if (timedOut) result.output += "\n<killed: time-out>";
    // It has closed its output; what is left of the time-out is for its end.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const auto ended = child.wait(std::max(left, std::chrono::milliseconds(0)));
    // The status stays -1 when the child was ended by a signal, including the kill above, or did
    // not end in time.
    result.exitStatus = ended && ended->exited() ? ended->code : -1;
    return result;
}

// Drops everything from an escape character through the next "m": "\x1b[0;31mred" becomes "red".
// An escape with no "m" after it is kept as it is.
std::string plain(const std::string& output) {
    std::string text;
    for (size_t i = 0; i < output.size(); ++i) {
        if (output[i] == '\x1b') {
            const size_t m = output.find('m', i);
            if (m != std::string::npos) {
                i = m;
                continue;
            }
        }
        text.push_back(output[i]);
    }
    return text;
}

}  // namespace e2e
