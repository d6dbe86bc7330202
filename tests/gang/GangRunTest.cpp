// The gang's scheduling and verdicts, with /bin/sh -c playing trelvo.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "Gang.h"
#include "GangScratch.h"
#include "PlainView.h"
#include "RunFiles.h"

namespace {

using State = RunRecord::State;

struct GangRun {
    int status = -1;
    std::vector<RunRecord> runs;
    std::string console;  // the plain view's lines
};

// Runs `body` as the child (its $1 is the script) on each device; the script lives in `dir`.
GangRun runGang(const GangScratch& dir, const std::string& body,
                const std::vector<std::string>& devices, unsigned jobs = 0,
                std::vector<std::string> environment = {"PATH=/usr/bin:/bin"}) {
    Gang::Settings settings;
    settings.command = {"/bin/sh", "-c", body, "sh"};
    settings.environment = std::move(environment);
    settings.script =
        dir.write("flash.txt", "LOG\nMODE 2xx UART 115200 /dev/ttyPLACEHOLDER\nMASS_ERASE\n");
    settings.devices = devices;
    settings.jobs = jobs;
    settings.tickMs = 20;
    std::ostringstream console;
    PlainView view(console);
    Gang gang(settings, view);
    GangRun result;
    result.status = gang.run();
    result.runs = gang.runs();
    result.console = console.str();
    return result;
}

// The most runs that were going at once, from "+ name" and "- name" lines in start/end order.
size_t mostAtOnce(const std::string& events) {
    std::istringstream in(events);
    size_t now = 0, most = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("+ ", 0) == 0) most = std::max(most, ++now);
        if (line.rfind("- ", 0) == 0) --now;
    }
    return most;
}

const std::string RECORD_EVENTS =
    "echo \"+ $TRELVO_DEVICE\" >> \"$(dirname \"$1\")/events\"; sleep 0.3; "
    "echo \"- $TRELVO_DEVICE\" >> \"$(dirname \"$1\")/events\"";

TEST(GangRun, NoMoreRunsAtOnceThanJobs) {
    const std::vector<std::string> devices = {"/dev/tA", "/dev/tB", "/dev/tC", "/dev/tD",
                                              "/dev/tE"};
    struct Case {
        unsigned jobs;
        size_t most;  // runs seen going at once
    };
    for (const Case c : {Case{0, 5}, Case{2, 2}, Case{1, 1}, Case{9, 5}}) {
        SCOPED_TRACE("jobs " + std::to_string(c.jobs));
        GangScratch dir;
        const auto run = runGang(dir, RECORD_EVENTS, devices, c.jobs);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(mostAtOnce(dir.read("events")), c.most) << dir.read("events");
        for (const auto& r : run.runs) EXPECT_EQ(r.state, State::Programmed) << r.name;
    }
}

TEST(GangRun, OneJobRunsTheDevicesInTheirOrder) {
    GangScratch dir;
    const auto run = runGang(dir, RECORD_EVENTS, {"/dev/t2", "/dev/t1", "/dev/t3"}, 1);
    EXPECT_EQ(dir.read("events"),
              "+ /dev/t2\n- /dev/t2\n+ /dev/t1\n- /dev/t1\n+ /dev/t3\n- /dev/t3\n");
    EXPECT_EQ(run.console.substr(0, run.console.find('(')), "t2: started\nt2: programmed ");
}

TEST(GangRun, EachRunGetsItsDeviceAndStrictModeAndNothingElseChanges) {
    GangScratch dir;
    const auto run =
        runGang(dir, "echo \"$TRELVO_DEVICE|$TRELVO_STRICT|$KEEP|$#|$1\"", {"/dev/ttyQ"}, 0,
                {"PATH=/usr/bin:/bin", "TRELVO_DEVICE=/dev/old", "KEEP=kept", "TRELVO_STRICT=0"});
    ASSERT_EQ(run.runs.size(), 1u);
    EXPECT_EQ(dir.read(run.runs[0].outPath.substr(run.runs[0].outPath.rfind('/') + 1)),
              "/dev/ttyQ|1|kept|1|" + dir.file("flash.txt") + "\n");
}

TEST(GangRun, VerdictOfEachWayARunCanEnd) {
    struct Case {
        std::string body;  // the child
        State state;
        std::string detail;  // in the table
    };
    const Case cases[] = {
        {"printf 'LOG\\n\\t\\033[1;32mdone\\n'", State::Programmed, ""},
        {"printf '\\t\\033[0;31m[ACK_ERROR_MESSAGE]Header "
         "incorrect!\\033[97m\\n\\t[ERROR_MESSAGE]later\\n'; exit 1",
         State::Failed, "[ACK_ERROR_MESSAGE]Header incorrect!"},
        // An error line fails the run even when the exit status says otherwise.
        {"printf '\\t[ERROR_MESSAGE]CRC check does not match\\n'", State::Failed,
         "[ERROR_MESSAGE]CRC check does not match"},
        {"echo 'error to stderr' >&2; printf '\\tPlease define the COM PORT!\\n'; exit 3",
         State::Failed, "exit status 3: Please define the COM PORT!"},
        {"exit 1", State::Failed, "exit status 1"},
        {"kill -KILL $$", State::Failed, "killed by Killed"},
        {"kill -SEGV $$", State::Failed, "killed by Segmentation fault"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        GangScratch dir;
        const auto run = runGang(dir, c.body, {"/dev/ttyA", "/dev/ttyB"});
        ASSERT_EQ(run.runs.size(), 2u);
        for (const auto& r : run.runs) {
            EXPECT_EQ(r.state, c.state);
            EXPECT_EQ(r.detail, c.detail);
        }
        EXPECT_EQ(run.status, c.state == State::Programmed ? 0 : 2);
    }
}

TEST(GangRun, AFailedDeviceFailsOnlyItsOwnRow) {
    GangScratch dir;
    const auto run = runGang(
        dir,
        "case $TRELVO_DEVICE in *bad) sleep 0.1; echo '[ERROR_MESSAGE]gone'; exit 1;; esac; "
        "sleep 0.4; echo ok",
        {"/dev/ok1", "/dev/bad", "/dev/ok2"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.runs[0].state, State::Programmed);
    EXPECT_EQ(run.runs[1].state, State::Failed);
    EXPECT_EQ(run.runs[2].state, State::Programmed);
    EXPECT_GE(run.runs[0].seconds, 0.4);
    EXPECT_LT(run.runs[1].seconds, run.runs[0].seconds);
    // The failure is reported while the others still go on.
    EXPECT_LT(run.console.find("bad: failed"), run.console.find("ok1: programmed"));
}

TEST(GangRun, OutputFileHoldsTheWholeConsoleAndTakesTheLogsName) {
    GangScratch dir;
    // The child names its log a second or more after the gang named the output.
    const std::string body =
        "echo out; echo err >&2; sleep 1.1; "
        "touch \"${1%.txt}_$(basename $TRELVO_DEVICE)_$(date +%Y%b%d_%H%M%S).log\"; sleep 0.1; "
        "echo after";
    const auto run = runGang(dir, body, {"/dev/ttyUSB3"});
    ASSERT_EQ(run.runs.size(), 1u);
    const auto logs = dir.list("flash_ttyUSB3_", ".log");
    const auto outs = dir.list("flash_ttyUSB3_", ".out");
    ASSERT_EQ(logs.size(), 1u);
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_EQ(outs[0].substr(0, outs[0].size() - 4), logs[0].substr(0, logs[0].size() - 4));
    EXPECT_EQ(run.runs[0].outPath, dir.file(outs[0]));
    EXPECT_EQ(run.runs[0].logPath, dir.file(logs[0]));
    EXPECT_EQ(dir.read(outs[0]), "out\nerr\nafter\n");
}

TEST(GangRun, WithoutALogTheOutputIsNamedFromTheStartTime) {
    GangScratch dir;
    const std::time_t before = std::time(nullptr);
    const auto run = runGang(dir, "echo hi", {"/dev/ttyS0"});
    const std::time_t after = std::time(nullptr);
    const auto outs = dir.list("flash_ttyS0_", ".out");
    ASSERT_EQ(outs.size(), 1u);
    bool named = false;
    for (std::time_t t = before; t <= after; ++t)
        named |= dir.file(outs[0]) == RunFiles::outPath(dir.file("flash.txt"), "/dev/ttyS0", t);
    EXPECT_TRUE(named) << outs[0];
    EXPECT_EQ(run.runs[0].logPath, "");
}

TEST(GangRun, AProgramThatCannotStartFailsEveryRowWithTheReason) {
    GangScratch dir;
    Gang::Settings settings;
    settings.command = {dir.file("no-such-trelvo")};
    settings.script = dir.write("flash.txt", "LOG\n");
    settings.devices = {"/dev/a", "/dev/b"};
    std::ostringstream console;
    PlainView view(console);
    Gang gang(settings, view);
    EXPECT_EQ(gang.run(), 2);
    for (const auto& r : gang.runs()) {
        EXPECT_EQ(r.state, State::Failed);
        EXPECT_EQ(r.detail, "[ERROR_MESSAGE]Cannot run " + dir.file("no-such-trelvo") +
                                ": No such file or directory");
    }
}

TEST(GangRun, ScriptThatCannotBeReadIsRefusedBeforeAnyRun) {
    GangScratch dir;
    Gang::Settings settings;
    settings.command = {"/bin/true"};
    settings.script = dir.file("missing.txt");
    settings.devices = {"/dev/a"};
    std::ostringstream console;
    PlainView view(console);
    EXPECT_THROW(Gang(settings, view), std::runtime_error);
    EXPECT_EQ(console.str(), "");
}

TEST(GangRun, ExitStatusCountsFailuresUpTo125AndAStopIsNeverSuccess) {
    const auto runs = [](size_t programmed, size_t failed) {
        std::vector<RunRecord> r(programmed + failed);
        for (size_t i = 0; i < programmed; ++i) r[i].state = State::Programmed;
        for (size_t i = programmed; i < r.size(); ++i) r[i].state = State::Failed;
        return r;
    };
    struct Case {
        size_t programmed, failed;
        bool stopped;
        int status;
    };
    for (const Case c : {Case{3, 0, false, 0}, Case{3, 2, false, 2}, Case{0, 130, false, 125},
                         Case{3, 0, true, 1}, Case{1, 4, true, 4}, Case{0, 0, false, 0}}) {
        SCOPED_TRACE(std::to_string(c.programmed) + " " + std::to_string(c.failed) + " " +
                     std::to_string(c.stopped));
        EXPECT_EQ(Gang::exitStatus(runs(c.programmed, c.failed), c.stopped), c.status);
    }
}

}  // namespace
