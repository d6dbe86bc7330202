/*
 * Starts a program with fork and execve, supplies its standard input, collects its piped output
 * and reaps it. The constructor does its allocating before the fork and then learns through a
 * close-on-exec pipe whether the exec worked. From there on, pump is where waiting, reading and
 * the check for the end meet; readUntil and wait repeat it against a deadline, and readLine and
 * stop build on those two. A set status means the pid has been given up, so no signal goes to it
 * any more.
 */
#include "support/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace support {

namespace {

constexpr int CHILD_EXEC_FAILED = 127;  // as a shell reports a command it could not run
constexpr int NO_PIDFD_POLL_MS = 5;     // how often the end is looked for without a pidfd
constexpr size_t READ_CHUNK = 4096;

std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// This process's environment with the NAME=value entries of `extra` set over it; of two entries
// for one name the later wins.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    const auto set = [&env](const std::string& entry) {
        // The length compared includes the '=', so a name never matches a longer one: for
        // "A=second" it is 2, which finds "A=first" but not "AB=x".
        const size_t name = entry.find('=') + 1;
        for (auto& held : env) {
            if (held.compare(0, name, entry, 0, name) == 0) {
                held = entry;
                return;
            }
        }
        env.push_back(entry);
    };
    for (char** e = environ; *e != nullptr; ++e) set(*e);
    for (const auto& entry : extra) set(entry);
    return env;
}

// The pointers lead into the strings themselves, so `texts` must outlive them and stay unchanged.
// The closing null is how execve finds the end of the list.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& t : texts) pointers.push_back(t.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Descriptors opened for the child, closed here in the parent whatever happens.
class ChildEnds {
public:
    ChildEnds() = default;
    ~ChildEnds() {
        for (const int fd : fds) close(fd);
    }
    ChildEnds(const ChildEnds&) = delete;
    ChildEnds& operator=(const ChildEnds&) = delete;

    int keep(int fd) {
        fds.push_back(fd);
        return fd;
    }

private:
    std::vector<int> fds;
};

int openNull(int flags, ChildEnds& ends) {
    const int fd = open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) throw systemError("cannot open /dev/null");
    return ends.keep(fd);
}

// An unnamed file holding `input`, read from its start.
int inputFile(const std::string& input, ChildEnds& ends) {
    // A file takes the whole text before any reader exists; a pipe would block this process once
    // it was full.
    const int fd = memfd_create("process-input", MFD_CLOEXEC);
    if (fd < 0) throw systemError("cannot hold the standard input");
    ends.keep(fd);
    // A write may take just part of the text, so each round goes on from what is done.
    for (size_t done = 0; done < input.size();) {
        const ssize_t n = write(fd, input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw systemError("cannot hold the standard input");
        done += static_cast<size_t>(n);
    }
    // The child shares this file offset, which now stands at the end; without the rewind it would
    // read nothing.
    if (lseek(fd, 0, SEEK_SET) != 0) throw systemError("cannot hold the standard input");
    return fd;
}

// In the child, between fork and exec: only async-signal-safe calls.
void place(int fd, int target) {
    // A negative descriptor means that the target stays as inherited.
    if (fd < 0) return;
    // dup2 onto the same number changes nothing and would leave close-on-exec set, whereas a real
    // copy starts without that flag.
    if (fd == target) fcntl(fd, F_SETFD, 0);  // keep it across exec
    else dup2(fd, target);
}

[[noreturn]] void runChild(pid_t parent, int in, int out, int err, bool errToOut, int report,
                           char* const argv[], char* const envp[]) {
    // Dies with the thread that started it, even when that one is killed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect would send no death signal, so that case is
    // caught by comparing the parent's pid.
    if (getppid() != parent) _exit(CHILD_EXEC_FAILED);
    // A clean start: no blocked or ignored signals handed down from the test.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    // Ignored signals stay ignored across exec, hence the reset. The calls for SIGKILL and SIGSTOP
    // fail, which does no harm.
    for (int number = 1; number < NSIG; ++number) sigaction(number, &byDefault, nullptr);

    place(in, STDIN_FILENO);
    place(out, STDOUT_FILENO);
    // This has to follow the placing of standard output, because it copies whatever that now
    // refers to.
    if (errToOut) dup2(STDOUT_FILENO, STDERR_FILENO);
    else place(err, STDERR_FILENO);
    // Nothing else of ours reaches the program.
    syscall(SYS_close_range, 3U, UINT_MAX, 4U /* CLOSE_RANGE_CLOEXEC */);
    // The range call marks descriptors instead of closing them, so `report` is still open here: a
    // successful exec closes it, a failed one leaves it for sending errno. There is no PATH
    // search, so argv[0] must be a path.
    execve(argv[0], argv, envp);
    const int failure = errno;
    const ssize_t ignored = write(report, &failure, sizeof failure);
    (void)ignored;
    // Unlike exit, _exit neither runs the parent's exit handlers nor flushes stdio buffers copied
    // by the fork.
    _exit(CHILD_EXEC_FAILED);
}

}  // namespace

Process::Process(Options options) {
    if (options.command.empty()) throw std::runtime_error("no program to run");
    if (options.out.kind == Sink::Kind::Out) {
        throw std::runtime_error("standard output cannot go to itself");
    }
    // These lists are built before the fork because the child must not allocate. They point into
    // `options.command` and `env`, which last until the constructor returns.
    std::vector<std::string> env = environmentWith(options.environment);
    std::vector<char*> argv = pointersTo(options.command);
    std::vector<char*> envp = pointersTo(env);

    ChildEnds ends;
    const int in = options.input ? inputFile(*options.input, ends) : openNull(O_RDONLY, ends);
    // -1 leaves the stream inherited. Kind::Out also keeps -1 here and is handled by the errToOut
    // argument.
    int childFd[2] = {-1, -1};
    const Sink* sinks[2] = {&options.out, &options.err};
    try {
        for (int i = 0; i < 2; ++i) {
            switch (sinks[i]->kind) {
                case Sink::Kind::Inherit:
                case Sink::Kind::Out:
                    break;
                case Sink::Kind::Null:
                    childFd[i] = openNull(O_WRONLY, ends);
                    break;
                case Sink::Kind::Descriptor:
                    // Not handed to `ends`: the descriptor remains the caller's to close.
                    childFd[i] = sinks[i]->fd;
                    break;
                case Sink::Kind::Pipe: {
                    int pipeEnds[2];
                    if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw systemError("cannot make a pipe");
                    pipes[i] = pipeEnds[0];
                    // Our copy of the write end goes when the constructor is left; while it was
                    // open, the read end would never report the end of the output.
                    childFd[i] = ends.keep(pipeEnds[1]);
                    break;
                }
            }
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, so the read ends made so far are
        // closed here.
        closeAll();
        throw;
    }
    // Written by the child only when exec fails; closed by a successful exec.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        closeAll();
        throw systemError("cannot make a pipe");
    }

    const pid_t parent = getpid();
    child = fork();
    if (child == 0) {
        runChild(parent, in, childFd[0], childFd[1], options.err.kind == Sink::Kind::Out, report[1],
                 argv.data(), envp.data());
    }
    // Must come before the read below, which would otherwise wait forever on our own write end
    // after a successful exec.
    close(report[1]);
    if (child < 0) {
        close(report[0]);
        closeAll();
        throw systemError("cannot start " + options.command[0]);
    }
    int failure = 0;
    ssize_t got;
    // Blocks until the exec has been decided: 0 bytes mean that it worked, a whole int is the
    // child's errno.
    while ((got = read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {}
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        waitpid(child, nullptr, 0);
        child = -1;
        closeAll();
        // systemError takes its text from errno, and the calls above may have changed it.
        errno = failure;
        throw systemError("cannot run " + options.command[0]);
    }
    // The child is not reaped yet, so its pid still names it even if it has already ended. On
    // failure this is -1 and pump falls back to short polls.
    pidFd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
}

Process::~Process() {
    if (child > 0 && !status) stop(SIGTERM, std::chrono::milliseconds(STOP_GRACE_MS));
    closeAll();
}

// Resets each descriptor to -1, so a repeated call closes nothing twice.
void Process::closeAll() {
    for (int& fd : pipes) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    if (pidFd >= 0) close(pidFd);
    pidFd = -1;
}

// Asks without blocking and stores the answer, since the kernel gives a child's status away once;
// later calls return from the stored one.
bool Process::reaped() {
    if (status) return true;
    int raw = 0;
    rusage usage{};
    const pid_t done = wait4(child, &raw, WNOHANG, &usage);
    if (done == 0 || (done < 0 && errno == EINTR)) return false;
    Status ended;
    if (done == child) {
        ended.code = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        ended.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
        ended.peakKilobytes = usage.ru_maxrss;
    }
    status = ended;  // ECHILD: someone else reaped it; nothing is known
    if (pidFd >= 0) close(pidFd);
    pidFd = -1;
    return true;
}

void Process::pump(std::chrono::milliseconds timeout) {
    pollfd fds[3];
    nfds_t count = 0;
    int which[3] = {-1, -1, -1};  // stream index of each pollfd; -1 for the pidfd
    for (int i = 0; i < 2; ++i) {
        if (pipes[i] < 0) continue;
        which[count] = i;
        fds[count++] = {pipes[i], POLLIN, 0};
    }
    if (!status && pidFd >= 0) fds[count++] = {pidFd, POLLIN, 0};
    auto ms = static_cast<int>(std::max<long long>(0, timeout.count()));
    // With no descriptor to announce the end, a wait of 1000 ms is cut to 5 ms so that reaped() is
    // asked often enough.
    if (!status && pidFd < 0) ms = std::min(ms, NO_PIDFD_POLL_MS);
    if (poll(fds, count, ms) > 0) {
        for (nfds_t k = 0; k < count; ++k) {
            // Any event counts, not just POLLIN: a hang-up without data must reach the read, whose
            // 0 closes the pipe.
            if (which[k] < 0 || fds[k].revents == 0) continue;
            char buffer[READ_CHUNK];
            const ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                text[which[k]].append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(pipes[which[k]]);
                pipes[which[k]] = -1;
            }
        }
    }
    reaped();
}

Process::ReadEnd Process::readUntil(const std::function<bool()>& enough,
                                    std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Asked before the pipes are checked, so a condition met by the last bytes gives Enough
        // rather than AtEnd.
        if (enough && enough()) return ReadEnd::Enough;
        if (!pipesOpen()) return ReadEnd::AtEnd;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ReadEnd::TimedOut;
        // The condition may depend on something other than the pipes, so it is asked again at
        // least every 20 ms or so.
        pump(enough ? std::min(left, std::chrono::milliseconds(POLL_INTERVAL_MS)) : left);
    }
}

std::string Process::readLine(Stream stream, std::chrono::milliseconds timeout) {
    std::string& held = text[stream == Stream::Out ? 0 : 1];
    readUntil([&held] { return held.find('\n') != std::string::npos; }, timeout);
    const size_t end = held.find('\n');
    std::string line = held.substr(0, end);
    // From "one\ntwo\n", `end` is 3: "one" is returned and 4 characters go, leaving "two\n".
    // Without a newline, npos makes both calls take everything.
    held.erase(0, end == std::string::npos ? end : end + 1);
    return line;
}

void Process::signal(int number) const {
    // After reaping, the kernel may give the same pid to another process.
    if (child > 0 && !status) kill(child, number);
}

std::optional<Process::Status> Process::wait(std::chrono::milliseconds timeout) {
    if (child <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Returns as soon as the program is reaped; output still in the pipes then stays there for a
    // later readUntil.
    while (!reaped()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pump(left);
    }
    return status;
}

// For a program already reaped, no signal is sent and wait hands back the stored status at once.
Process::Status Process::stop(int number, std::chrono::milliseconds grace) {
    if (child <= 0) return {};
    signal(number);
    if (const auto ended = wait(grace)) return *ended;
    signal(SIGKILL);
    // SIGKILL cannot be refused: the wait ends as soon as the kernel has taken the program down.
    while (!wait(std::chrono::hours(1))) {}
    return *status;
}

}  // namespace support
