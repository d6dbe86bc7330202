#include "ChildProcess.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "util/UniqueFd.h"

namespace {

// The pointers borrow the strings' own buffers, so the vector must stay alive and unchanged while
// they are used. The closing null is how execve finds the end of the list.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void becomeChild(char* const* argv, char* const* envp, int outputFd, int nullFd,
                              int errorPipe, const sigset_t& mask, pid_t gang) {
    setpgid(0, 0);
    // A gang that dies without stopping its runs (killed, crashed) takes them with it: nobody
    // is left to follow them, and a unit's serial number is void once its gang is gone.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != gang) _exit(127);  // it died before the line above took effect
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    struct sigaction pipeDefault {};
    pipeDefault.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &pipeDefault, nullptr);  // the gang ignores it; the run must not
    if (dup2(nullFd, STDIN_FILENO) >= 0 && dup2(outputFd, STDOUT_FILENO) >= 0 &&
        dup2(outputFd, STDERR_FILENO) >= 0) {
        execve(argv[0], argv, envp);
    }
    const int error = errno;
    const ssize_t ignored = ::write(errorPipe, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment, int outputFd,
                           const sigset_t& mask) {
    if (argv.empty()) throw std::runtime_error("[ERROR_MESSAGE]No program to run");
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environment;
    const auto argPointers = pointersTo(args);
    const auto envPointers = pointersTo(env);

    UniqueFd nullFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    int pipeFds[2];
    if (!nullFd.valid() || pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("[ERROR_MESSAGE]Cannot start " + argv[0] + ": " +
                                 std::strerror(errno));
    }
    UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

    const pid_t gang = getpid();
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("[ERROR_MESSAGE]Cannot start " + argv[0] + ": " +
                                 std::strerror(errno));
    }
    if (child == 0) {
        becomeChild(argPointers.data(), envPointers.data(), outputFd, nullFd.get(), writeEnd.get(),
                    mask, gang);
    }
    pid_ = child;
    setpgid(child, child);  // also here, so a signal to the group cannot race the child's own call
    writeEnd.reset();

    // The pipe closes on a successful exec; an errno arrives when it failed.
    int error = 0;
    ssize_t got;
    do {
        got = ::read(readEnd.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof error)) {
        int status = 0;
        waitpid(child, &status, 0);
        pid_ = -1;
        throw std::runtime_error("[ERROR_MESSAGE]Cannot run " + argv[0] + ": " +
                                 std::strerror(error));
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

void ChildProcess::signal(int sig) const {
    // A stop request goes to the run, which ends in its own way; a kill to its whole group,
    // so nothing it started is left behind.
    if (pid_ > 0) ::kill(sig == SIGKILL ? -pid_ : pid_, sig);
}

ChildProcess::Ended ChildProcess::poll() {
    Ended ended;
    if (pid_ <= 0) return ended;
    int status = 0;
    const pid_t got = wait4(pid_, &status, WNOHANG, &ended.usage);
    if (got == pid_) {
        ended.ended = true;
        ended.status = status;
        ::kill(-pid_, SIGKILL);  // what it left in its group; the id is not reused while they live
        pid_ = -1;
    }
    return ended;
}
