// The launcher every test and benchmark starts its programs with, driven through /bin/sh.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/Process.h"

namespace {

using support::Process;
using namespace std::chrono_literals;

constexpr auto WAIT_CAP = 10s;  // far beyond what any of these programs needs

// Both streams go to pipes by default; a test that needs another target overrides the sink before
// starting.
Process::Options shell(const std::string& script) {
    Process::Options options;
    options.command = {"/bin/sh", "-c", script};
    options.out = Process::Sink::pipe();
    options.err = Process::Sink::pipe();
    return options;
}

TEST(Process, TellsAnExitFromASignal) {
    struct Case {
        const char* script;
        int code;    // exit status, -1 for a signal
        int signal;  // the ending signal, 0 for an exit
        int shell;   // as a shell reports it
    };
    // `$$` is the shell's own pid, so the script signals itself. SIGTERM is 15 and SIGKILL 9,
    // which gives 143 and 137 in the last column.
    const Case cases[] = {
        {"exit 0", 0, 0, 0},
        {"exit 3", 3, 0, 3},
        {"kill -TERM $$", -1, SIGTERM, 128 + SIGTERM},
        {"kill -KILL $$", -1, SIGKILL, 128 + SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        Process run(shell(c.script));
        const auto ended = run.wait(WAIT_CAP);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->code, c.code);
        EXPECT_EQ(ended->signal, c.signal);
        EXPECT_EQ(ended->exited(), c.signal == 0);
        EXPECT_EQ(ended->shellStatus(), c.shell);
        EXPECT_GT(ended->peakKilobytes, 0);
        // Even a zero time-out succeeds, because wait looks for a stored status before it looks at
        // the clock.
        EXPECT_EQ(run.wait(0ms)->code, c.code) << "a reaped program keeps its status";
    }
}

TEST(Process, InputTextEnvironmentAndWhereTheOutputGoes) {
    {
        Process::Options options = shell("cat; echo \"$A $KEPT\"; echo to-err >&2");
        options.input = std::string("line one\nno newline");
        options.environment = {"A=first", "A=second"};  // the later entry wins
        // Set before the constructor, which copies the environment; removing it afterwards no
        // longer affects the program.
        ASSERT_EQ(setenv("KEPT", "ours", 1), 0);
        Process run(std::move(options));
        unsetenv("KEPT");
        EXPECT_EQ(run.readToEnd(WAIT_CAP), Process::ReadEnd::AtEnd);
        // The input has no final newline, so the line from echo continues directly after "no
        // newline".
        EXPECT_EQ(run.out(), "line one\nno newlinesecond ours\n");
        EXPECT_EQ(run.err(), "to-err\n");
    }
    {
        // Without input text the program reads an immediate end, not our standard input.
        Process::Options options = shell("cat; echo out; echo err >&2");
        options.err = Process::Sink::out();
        Process run(std::move(options));
        EXPECT_EQ(run.readToEnd(WAIT_CAP), Process::ReadEnd::AtEnd);
        // Both streams share one pipe, so the text arrives in the order in which it was written.
        EXPECT_EQ(run.out(), "out\nerr\n");
        EXPECT_EQ(run.err(), "");
    }
    {
        int ours[2];
        ASSERT_EQ(pipe(ours), 0);
        Process::Options options = shell("echo to-descriptor; echo lost");
        options.out = Process::Sink::descriptor(ours[1]);
        options.err = Process::Sink::null();
        Process run(std::move(options));
        close(ours[1]);
        ASSERT_TRUE(run.wait(WAIT_CAP));
        char buffer[64] = {};
        // The program has ended, so both lines are waiting in the pipe and one read gets them: 14
        // bytes and 5, newlines included.
        EXPECT_EQ(read(ours[0], buffer, sizeof buffer - 1), 19);
        EXPECT_STREQ(buffer, "to-descriptor\nlost\n");
        close(ours[0]);
    }
}

TEST(Process, DescriptorsOfOursAreNotHandedDown) {
    int leak[2];
    ASSERT_EQ(pipe(leak), 0);  // without close-on-exec
    // /proc/self is resolved by whichever process tests the path, so it shows what came down
    // through the exec, not what is open here.
    const std::string path = "/proc/self/fd/" + std::to_string(leak[1]);
    Process run(shell("if [ -e " + path + " ]; then echo open; else echo closed; fi"));
    EXPECT_EQ(run.readLine(Process::Stream::Out, WAIT_CAP), "closed");
    close(leak[0]);
    close(leak[1]);
}

TEST(Process, ReadLineTakesLinesInOrderAndThenTheRest) {
    Process run(shell("printf 'one\\ntwo\\nrest'"));
    EXPECT_EQ(run.readLine(Process::Stream::Out, WAIT_CAP), "one");
    EXPECT_EQ(run.readLine(Process::Stream::Out, WAIT_CAP), "two");
    // With no newline after it, "rest" is handed over when the pipe ends. The call after it finds
    // the pipe closed and nothing held, so it returns "" without waiting.
    EXPECT_EQ(run.readLine(Process::Stream::Out, WAIT_CAP), "rest");
    EXPECT_EQ(run.readLine(Process::Stream::Out, WAIT_CAP), "");
    EXPECT_EQ(run.out(), "");
}

TEST(Process, TimeOutsLeaveTheProgramRunningUntilStopped) {
    // exec puts sleep in the shell's place under the same pid, so the later signal reaches sleep
    // itself and no second process is left holding the pipe.
    Process run(shell("echo started; exec sleep 30"));
    EXPECT_EQ(run.readUntil([&run] { return run.out() == "started\n"; }, WAIT_CAP),
              Process::ReadEnd::Enough);
    // sleep keeps its standard output open, so the pipe cannot reach its end within this time.
    EXPECT_EQ(run.readToEnd(50ms), Process::ReadEnd::TimedOut);
    EXPECT_FALSE(run.wait(50ms));
    const Process::Status ended = run.stop(SIGTERM, WAIT_CAP);
    EXPECT_EQ(ended.signal, SIGTERM);
}

TEST(Process, StopKillsAProgramThatIgnoresTheSignal) {
    // An ignored signal stays ignored across exec, so sleep inherits the refusal of SIGTERM.
    Process run(shell("trap '' TERM; echo trapped; exec sleep 30"));
    // Waiting for this line makes sure the trap is in place; a SIGTERM sent earlier would simply
    // end the shell.
    ASSERT_EQ(run.readLine(Process::Stream::Out, WAIT_CAP), "trapped");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run.stop(SIGTERM, 200ms).signal, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, WAIT_CAP);
}

// A blocked signal mask passes through fork and exec. Unless the child cleared it, SIGTERM would
// stay pending and stop would end in SIGKILL after the whole grace period.
TEST(Process, SignalsBlockedHereAreNotBlockedInTheProgram) {
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
    {
        Process run(shell("echo up; exec sleep 30"));
        ASSERT_EQ(run.readLine(Process::Stream::Out, WAIT_CAP), "up");
        EXPECT_EQ(run.stop(SIGTERM, WAIT_CAP).signal, SIGTERM);
    }
    // Restored after the inner block, so the program was started and stopped while SIGTERM was
    // blocked here.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(Process, NoProgramIsLeftBehind) {
    pid_t pid = -1;
    {
        Process run(shell("exec sleep 30"));
        pid = run.pid();
    }
    // Signal 0 delivers nothing and just checks that the pid exists. An ended but unreaped child
    // would still be found, so ESRCH proves the reaping too.
    EXPECT_EQ(kill(pid, 0), -1) << "destroyed, the program is ended and reaped";
    EXPECT_EQ(errno, ESRCH);

    // Even when its owner is never destroyed, it ends with the thread that started it.
    std::unique_ptr<Process> orphan;
    // The Process object outlives the thread, so its destructor cannot be what ends the program:
    // the SIGKILL expected below comes from the parent-death signal set in the child.
    std::thread([&orphan] { orphan = std::make_unique<Process>(shell("exec sleep 30")); }).join();
    const auto ended = orphan->wait(WAIT_CAP);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->signal, SIGKILL);
}

// The exec fails in the child, whose errno travels back through the report pipe and becomes the
// text of the exception.
TEST(Process, AProgramThatCannotBeRunIsAnError) {
    Process::Options options;
    options.command = {"/nonexistent/program"};
    try {
        Process run(std::move(options));
        ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot run /nonexistent/program: No such file or directory");
    }
    // An empty command is refused before anything is opened or forked.
    EXPECT_THROW(Process(Process::Options{}), std::runtime_error);
}

}  // namespace
