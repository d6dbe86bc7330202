#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

// One child program with its console output sent to a file, in a process group of its own so
// a Ctrl-C at the terminal reaches only the gang, which decides how to stop it.
// A child never outlives the gang: one still running when this object is destroyed is killed
// and reaped, and the kernel kills it when the gang dies without doing so (killed, crashed).
// What it started in its group is killed along with it, and when it ends; trelvo starts none.
class ChildProcess {
public:
    struct Ended {
        bool ended = false;
        int status = 0;  // as wait4 gives it
        rusage usage{};
    };

    // Starts `argv[0]` (a path) with `argv` and `environment` ("NAME=value"); standard output
    // and error go to `outputFd`, standard input reads nothing; `mask` is its signal mask.
    // Throws std::runtime_error with the system's reason when the program cannot be started.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                 int outputFd, const sigset_t& mask);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    void signal(int sig) const;
    // Reaps the child if it has ended; never blocks.
    Ended poll();

private:
    pid_t pid_ = -1;
};
