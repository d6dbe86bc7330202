// The trelvo-gang binary: usage, plain console lines and table, and stopping on a signal.
// A shell script given through TRELVO_BIN plays trelvo.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "GangScratch.h"
#include "support/Process.h"

namespace {

constexpr int RUN_TIMEOUT_SECONDS = 60;

struct Ran {
    std::string output;  // standard output and error
    int status = -1;     // exit status, -1 when killed
};

// trelvo-gang with `args`, standard output and error into one pipe; `trelvo` is put in
// TRELVO_BIN when not empty.
support::Process::Options gangOptions(const std::vector<std::string>& args,
                                      const std::string& trelvo) {
    support::Process::Options options;
    options.command = {TRELVO_GANG_BIN};
    options.command.insert(options.command.end(), args.begin(), args.end());
    if (!trelvo.empty()) options.environment = {"TRELVO_BIN=" + trelvo};
    options.out = support::Process::Sink::pipe();
    options.err = support::Process::Sink::out();
    return options;
}

// Runs trelvo-gang to its end. Once `ready` holds (asked whenever output arrives and at every
// poll interval), `sig` is sent to the gang.
Ran runGang(const std::vector<std::string>& args, const std::string& trelvo,
            const std::function<bool(const std::string&)>& ready = nullptr, int sig = SIGINT) {
    support::Process gang(gangOptions(args, trelvo));
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(RUN_TIMEOUT_SECONDS);
    const auto left = [&deadline] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
    };
    using ReadEnd = support::Process::ReadEnd;
    if (ready && gang.readUntil([&] { return ready(gang.out()); }, left()) == ReadEnd::Enough) {
        gang.signal(sig);
    }
    Ran ran;
    const bool timedOut = gang.readToEnd(left()) == ReadEnd::TimedOut;
    if (timedOut) gang.signal(SIGKILL);
    ran.output = gang.out();
    if (timedOut) ran.output += "\n<killed: time-out>";
    const auto ended = gang.wait(std::max(left(), std::chrono::milliseconds(0)));
    ran.status = ended && ended->exited() ? ended->code : -1;
    return ran;
}

std::string fakeTrelvo(const GangScratch& dir, const std::string& body) {
    const std::string path = dir.write("fake-trelvo", "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return path;
}

TEST(GangBinary, BadUsageExitsWithTwoAndAMessage) {
    GangScratch dir;
    const std::string trelvo = fakeTrelvo(dir, "exit 0");
    const std::string script = dir.write("s.txt", "LOG\n");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{}, "[ERROR_MESSAGE]No script given"},
        {{script}, "[ERROR_MESSAGE]No device given"},
        {{dir.file("s.hex"), "/dev/a"}, "does not end in txt"},
        {{"--jobs", "0", script, "/dev/a"}, "--jobs needs a whole number of at least 1, not '0'"},
        {{"--jobs", "many", script, "/dev/a"}, "not 'many'"},
        {{dir.file("missing.txt"), "/dev/a"},
         "[ERROR_MESSAGE]The script '" + dir.file("missing.txt") + "' cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Ran ran = runGang(c.args, trelvo);
        EXPECT_EQ(ran.status, 2);
        EXPECT_NE(ran.output.find(c.message), std::string::npos) << ran.output;
        EXPECT_EQ(ran.output.find("Device"), std::string::npos) << "no table after bad usage";
    }
    const Ran missing = runGang({script, "/dev/a"}, dir.file("no-trelvo"));
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.output.find("[ERROR_MESSAGE]Cannot run " + dir.file("no-trelvo")),
              std::string::npos);
}

TEST(GangBinary, HelpExplainsTheCommand) {
    const Ran ran = runGang({"--help"}, "");
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.output.rfind("Usage: trelvo-gang [--jobs N] SCRIPT DEVICE...\n", 0), 0u)
        << ran.output;
    EXPECT_NE(ran.output.find("TRELVO_BIN"), std::string::npos);
}

TEST(GangBinary, PlainLinesThenTheTableAndTheFailureCount) {
    GangScratch dir;
    const std::string trelvo =
        fakeTrelvo(dir,
                   "case $TRELVO_DEVICE in */ttyBAD) printf '\\t\\033[0;31m[ERROR_MESSAGE]no "
                   "answer\\n'; exit 1;; esac; sleep 0.2; echo done");
    const std::string script = dir.write("s.txt", "LOG\n");
    const Ran ran = runGang({"-j", "1", script, "/dev/ttyA", "/dev/ttyBAD", "/dev/ttyC"}, trelvo);
    EXPECT_EQ(ran.status, 1);
    const std::string expected[] = {
        "ttyA: started\n",
        "ttyA: programmed (",
        "ttyBAD: started\n",
        "ttyBAD: failed (",
        "): [ERROR_MESSAGE]no answer\n",
        "ttyC: started\n",
        "ttyC: programmed (",
    };
    size_t at = 0;
    for (const auto& piece : expected) {
        const size_t found = ran.output.find(piece, at);
        ASSERT_NE(found, std::string::npos) << "missing in order: " << piece << "\n" << ran.output;
        at = found + piece.size();
    }
    EXPECT_TRUE(std::regex_search(
        ran.output.substr(at),
        std::regex("\n"
                   "Device  Result       Time  Error\n"
                   "ttyA    programmed  \\d\\.\\d s\n"
                   "ttyBAD  failed      \\d\\.\\d s  \\[ERROR_MESSAGE\\]no answer\n"
                   "ttyC    programmed  \\d\\.\\d s\n"
                   "2 of 3 programmed\n$")))
        << ran.output;
    EXPECT_EQ(ran.output.find('\x1b'), std::string::npos) << "no colour escapes reach the console";
}

TEST(GangBinary, StopStopsEveryRunAndStillPrintsTheTable) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        GangScratch dir;
        // Ends only when told to, and says so into its output file.
        const std::string trelvo =
            fakeTrelvo(dir,
                       "trap 'echo stopping; exit 143' TERM; trap '' INT; echo running; "
                       "while :; do sleep 0.05; done");
        const std::string script = dir.write("s.txt", "LOG\n");
        const auto bothRunning = [&dir](const std::string&) {
            const auto outs = dir.list("s_tty", ".out");
            return outs.size() == 2 && dir.read(outs[0]) == "running\n" &&
                   dir.read(outs[1]) == "running\n";
        };
        const Ran ran = runGang({"--jobs", "2", script, "/dev/ttyA", "/dev/ttyB", "/dev/ttyC"},
                                trelvo, bothRunning, sig);
        EXPECT_EQ(ran.status, 3) << ran.output;
        EXPECT_TRUE(
            std::regex_search(ran.output, std::regex("\n"
                                                     "ttyA    failed  \\d\\.\\d s  stopped\n"
                                                     "ttyB    failed  \\d\\.\\d s  stopped\n"
                                                     "ttyC    failed      -  not started\n"
                                                     "0 of 3 programmed\n$")))
            << ran.output;
        EXPECT_EQ(ran.output.find("ttyC: started"), std::string::npos);
        for (const char* name : {"s_ttyA_", "s_ttyB_"}) {
            const auto outs = dir.list(name, ".out");
            ASSERT_EQ(outs.size(), 1u) << name;
            EXPECT_EQ(dir.read(outs[0]), "running\nstopping\n") << name;  // waited for to the end
        }
    }
}

TEST(GangBinary, ARunThatIgnoresTheStopIsKilledOnASecondRequest) {
    GangScratch dir;
    const std::string trelvo =
        fakeTrelvo(dir, "trap '' TERM INT; echo running; while :; do sleep 0.05; done");
    const std::string script = dir.write("s.txt", "LOG\n");
    support::Process::Options options = gangOptions({script, "/dev/ttyA"}, trelvo);
    options.err = support::Process::Sink::inherit();  // only the console lines are looked at
    support::Process gang(std::move(options));
    const std::string& output = gang.out();
    ASSERT_EQ(
        gang.readUntil([&output] { return output.find("ttyA: started") != std::string::npos; },
                       std::chrono::seconds(RUN_TIMEOUT_SECONDS)),
        support::Process::ReadEnd::Enough)
        << output;
    for (int i = 0; i < 100 && !(dir.list("s_ttyA_", ".out").size() == 1 &&
                                 dir.read(dir.list("s_ttyA_", ".out")[0]) == "running\n");
         ++i) {
        usleep(50000);  // until its trap is set
    }
    gang.signal(SIGINT);
    usleep(300000);
    gang.signal(SIGINT);  // asked again: no more waiting
    gang.readToEnd(std::chrono::seconds(RUN_TIMEOUT_SECONDS));
    const auto ended = gang.wait(std::chrono::seconds(RUN_TIMEOUT_SECONDS));
    ASSERT_TRUE(ended && ended->exited());
    EXPECT_EQ(ended->code, 1);
    EXPECT_TRUE(std::regex_search(output, std::regex("\nttyA    failed  \\d\\.\\d s  stopped\n")))
        << output;
}

}  // namespace
