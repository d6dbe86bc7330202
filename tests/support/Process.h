#pragma once
// The one way the tests and the benchmarks start a program: arguments and environment, standard
// input from a text, standard output and error to a pipe, a descriptor, /dev/null or ours; waits
// with a time-out, signals, and never leaves the program behind.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace support {

class Process {
public:
    // Where the program's standard output or standard error goes.
    struct Sink {
        enum class Kind {
            Inherit,     // ours
            Null,        // /dev/null
            Pipe,        // a pipe read into out() or err()
            Out,         // standard error only: wherever standard output goes
            Descriptor,  // `fd`, e.g. the slave of a pseudo-terminal
        };
        Kind kind = Kind::Inherit;
        int fd = -1;

        static Sink inherit() { return {Kind::Inherit, -1}; }
        static Sink null() { return {Kind::Null, -1}; }
        static Sink pipe() { return {Kind::Pipe, -1}; }
        static Sink out() { return {Kind::Out, -1}; }
        static Sink descriptor(int fd) { return {Kind::Descriptor, fd}; }
    };

    struct Options {
        std::vector<std::string> command;      // the program's path, then its arguments
        std::vector<std::string> environment;  // NAME=value set over this process's own
        std::optional<std::string> input;      // standard input; none: /dev/null
        Sink out = Sink::inherit();
        Sink err = Sink::inherit();
    };

    // How the program ended.
    struct Status {
        int code = -1;           // exit status; -1 when a signal ended it
        int signal = 0;          // the signal that ended it; 0 when it exited
        long peakKilobytes = 0;  // its largest resident set
        bool exited() const { return signal == 0; }
        // As a shell reports it: the exit status, or 128 and the signal's number.
        int shellStatus() const { return exited() ? code : 128 + signal; }
    };

    enum class Stream { Out, Err };
    enum class ReadEnd {
        Enough,    // the caller's condition held
        AtEnd,     // every pipe reached its end (the program closed it, mostly by ending)
        TimedOut,  // neither before the time-out
    };

    // The program has started when this returns; throws std::runtime_error when it cannot be run.
    // It is killed when the thread that started it ends, so not even a killed test leaves it.
    explicit Process(Options options);
    // A program still running gets SIGTERM, SIGKILL after a short grace, and is reaped.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return child; }

    // What the pipes delivered so far, less the lines taken by readLine.
    const std::string& out() const { return text[0]; }
    const std::string& err() const { return text[1]; }

    // Reads the pipes until `enough` holds (asked before waiting, after every read and every
    // POLL_INTERVAL_MS), every pipe is at its end, or `timeout` has passed.
    ReadEnd readUntil(const std::function<bool()>& enough, std::chrono::milliseconds timeout);
    ReadEnd readToEnd(std::chrono::milliseconds timeout) { return readUntil(nullptr, timeout); }

    // The next line of the stream without its newline, taken out of out() or err(). When the pipe
    // ends or `timeout` passes first: what is left of the stream, "" when nothing.
    std::string readLine(Stream stream, std::chrono::milliseconds timeout);

    // Sends a signal, unless the program has been reaped already.
    void signal(int number) const;

    // Waits for the end, reading the pipes meanwhile so a full pipe cannot hold the program up.
    // Empty when it is still running after `timeout`. Once reaped, returns the same status.
    std::optional<Status> wait(std::chrono::milliseconds timeout);

    // `number`, then up to `grace` for the end, then SIGKILL: the program is reaped in any case.
    Status stop(int number, std::chrono::milliseconds grace);

    static constexpr int POLL_INTERVAL_MS = 20;
    static constexpr int STOP_GRACE_MS =
        2000;  // a program that ignores SIGTERM this long is killed

private:
    // One pass: waits up to `timeout` for output or the end, reads what came, reaps if it ended.
    void pump(std::chrono::milliseconds timeout);
    bool reaped();
    bool pipesOpen() const { return pipes[0] >= 0 || pipes[1] >= 0; }
    void closeAll();

    pid_t child = -1;
    int pidFd = -1;           // readable once the program has ended; -1 where unsupported
    int pipes[2] = {-1, -1};  // read ends of the standard output and error pipes
    std::string text[2];
    std::optional<Status> status;
};

}  // namespace support
