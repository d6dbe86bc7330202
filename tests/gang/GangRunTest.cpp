// The gang's scheduling and verdicts, with /bin/sh -c playing trelvo and writing its events.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Gang.h"
#include "GangScratch.h"
#include "PlainView.h"
#include "RunFiles.h"
#include "TwoViews.h"
#include "support/ReadFile.h"

namespace {

using State = RunRecord::State;

// What remains of a gang once runGang has returned: the records are copied out, because the Gang
// itself is local to that function. The initial -1 is none of the statuses expected here.
struct GangRun {
    int status = -1;
    std::vector<RunRecord> runs;
    std::string console;  // the plain view's lines
};

// Shell functions for the child: `ev JSON` writes one event, `ok` a whole successful run,
// `failed ERROR CLASS` one that failed.
const std::string PRELUDE =
    R"(ev() { printf '%s\n' "$1" >> "$TRELVO_EVENTS"; }; )"
    R"(ok() { ev '{"event":"run_begin","t":0,"v":1}'; )"
    R"(ev '{"event":"run_end","t":1,"result":"ok","exit":0,"first_error":null,"log":null}'; }; )"
    R"(failed() { ev '{"event":"run_begin","t":0,"v":1}'; )"
    R"(ev "{\"event\":\"run_end\",\"result\":\"failed\",\"exit\":1,)"
    R"(\"first_error\":\"$1\",\"class\":\"$2\",\"log\":null}"; }; )";

// Keeps what every refresh showed of the first run.
class RecordingView : public GangView {
public:
    // Only refresh can show a run halfway through its steps, so the other callbacks have nothing
    // to keep.
    void started(const RunRecord&) override {}
    void finished(const RunRecord&) override {}
    // Stores a copy, since the record changes as the run goes on. With no runs, at(0) throws
    // instead of reading past the end.
    void refresh(const std::vector<RunRecord>& runs) override { seen.push_back(runs.at(0)); }
    void close(const std::vector<RunRecord>&) override {}
    std::vector<RunRecord> seen;
};

// Runs `body` as the child (its $1 is the script) on each device; the script lives in `dir`.
GangRun runGang(const GangScratch& dir, const std::string& body,
                const std::vector<std::string>& devices, unsigned jobs = 0,
                std::vector<std::string> environment = {"PATH=/usr/bin:/bin"},
                GangView* extraView = nullptr) {
    Gang::Settings settings;
    // With sh -c, the word after the body becomes $0. The final "sh" fills that place, so the
    // script path the gang appends arrives as $1. The prelude comes first because ev, ok and
    // failed must be defined before the body calls them.
    settings.command = {"/bin/sh", "-c", PRELUDE + body, "sh"};
    settings.environment = std::move(environment);
    // The shell never executes these lines; the gang only needs a readable script. Its three lines
    // match the step count of 3 that TheViewFollowsTheStepsAndTheTransfer expects, so change both
    // together.
    settings.script =
        dir.write("flash.txt", "LOG\nMODE 2xx UART 115200 /dev/ttyPLACEHOLDER\nMASS_ERASE\n");
    settings.devices = devices;
    settings.jobs = jobs;
    settings.tickMs = 20;
    std::ostringstream console;
    // The stream and the views are declared before the gang, so they are destroyed after it and
    // its view reference stays valid throughout.
    PlainView plain(console);
    std::unique_ptr<TwoViews> both;
    if (extraView) both = std::make_unique<TwoViews>(plain, *extraView);
    // The cast gives both arms of the conditional the common base type, and the result refers to
    // an existing view without copying it.
    GangView& view = both ? static_cast<GangView&>(*both) : plain;
    Gang gang(settings, view);
    GangRun result;
    // Has to come before the next two reads: the final states and the full console text exist only
    // once run() has returned.
    result.status = gang.run();
    result.runs = gang.runs();
    result.console = console.str();
    return result;
}

// The most runs that were going at once, from "+ name" and "- name" lines in start/end order.
size_t mostAtOnce(const std::string& events) {
    // Keeps a running count and its peak. For "+ a", "+ b", "- a", "+ c" the count goes 1, 2, 1, 2
    // and the peak is 2. The count is unsigned, so an end line with no start before it would wrap
    // round to a huge number.
    std::istringstream in(events);
    size_t now = 0, most = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("+ ", 0) == 0) most = std::max(most, ++now);
        if (line.rfind("- ", 0) == 0) --now;
    }
    return most;
}

// All children append to one file beside the script, found through $1. The sleep keeps each run
// going long enough to overlap with those started alongside it. The "- " line is written before
// the result and the exit, so a run that takes over the free place is not counted together with
// the one it replaces.
const std::string RECORD_EVENTS =
    "echo \"+ $TRELVO_DEVICE\" >> \"$(dirname \"$1\")/events\"; sleep 0.3; "
    "echo \"- $TRELVO_DEVICE\" >> \"$(dirname \"$1\")/events\"; ok";

TEST(GangRun, NoMoreRunsAtOnceThanJobs) {
    const std::vector<std::string> devices = {"/dev/tA", "/dev/tB", "/dev/tC", "/dev/tD",
                                              "/dev/tE"};
    struct Case {
        unsigned jobs;
        size_t most;  // runs seen going at once
    };
    // Zero lifts the limit and 9 is more than the five devices, so both reach 5. The peak is
    // tested for equality, so starting fewer runs than allowed fails too.
    for (const Case c : {Case{0, 5}, Case{2, 2}, Case{1, 1}, Case{9, 5}}) {
        SCOPED_TRACE("jobs " + std::to_string(c.jobs));
        // Needs a new folder for each row, because the events file is appended to and would
        // otherwise carry over the previous row's lines.
        GangScratch dir;
        const auto run = runGang(dir, RECORD_EVENTS, devices, c.jobs);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(mostAtOnce(dir.read("events")), c.most) << dir.read("events");
        for (const auto& r : run.runs) EXPECT_EQ(r.state, State::Programmed) << r.name;
    }
}

TEST(GangRun, OneJobRunsTheDevicesInTheirOrder) {
    GangScratch dir;
    // The names are deliberately out of alphabetical order, so sorting the devices would be
    // noticed.
    const auto run = runGang(dir, RECORD_EVENTS, {"/dev/t2", "/dev/t1", "/dev/t3"}, 1);
    EXPECT_EQ(dir.read("events"),
              "+ /dev/t2\n- /dev/t2\n+ /dev/t1\n- /dev/t1\n+ /dev/t3\n- /dev/t3\n");
    // Compares only what precedes the first bracket. With one job, t2 finishes before t1 starts,
    // so both of the first two lines belong to t2.
    EXPECT_EQ(run.console.substr(0, run.console.find('(')), "t2: started\nt2: programmed ");
}

TEST(GangRun, EachRunGetsItsDeviceStrictModeAndAPrivatePipeAndNothingElseChanges) {
    GangScratch dir;
    // The child prints what it was given, one fact per line. The word pipe appears only if the
    // events path really is a named pipe; otherwise the mode moves up into its line and both
    // checks fail.
    const auto run = runGang(
        dir,
        "echo \"$TRELVO_DEVICE|$TRELVO_STRICT|$KEEP|$#|$1\"; echo \"$TRELVO_EVENTS\"; "
        "[ -p \"$TRELVO_EVENTS\" ] && echo pipe; stat -c %a \"$(dirname \"$TRELVO_EVENTS\")\"; ok",
        {"/dev/ttyQ"}, 0,
        {"PATH=/usr/bin:/bin", "TRELVO_DEVICE=/dev/old", "KEEP=kept", "TRELVO_STRICT=0",
         "TRELVO_EVENTS=" + dir.file("old.events")});
    // Stops the test here if the count is wrong, since the lines below index the first record.
    ASSERT_EQ(run.runs.size(), 1u);
    EXPECT_EQ(run.runs[0].state, State::Programmed) << run.runs[0].detail;
    // The scratch folder reads by bare name, so only the part after the last slash is passed on.
    std::istringstream out(
        dir.read(run.runs[0].outPath.substr(run.runs[0].outPath.rfind('/') + 1)));
    std::string seen, events, pipe, mode;
    std::getline(out, seen);
    std::getline(out, events);
    std::getline(out, pipe);
    std::getline(out, mode);
    // The old device and the old strict value of 0 are replaced, KEEP comes through untouched, and
    // the second 1 is the argument count: the script is the only argument.
    EXPECT_EQ(seen, "/dev/ttyQ|1|kept|1|" + dir.file("flash.txt"));
    EXPECT_NE(events, dir.file("old.events"));
    EXPECT_EQ(pipe, "pipe");
    EXPECT_EQ(mode, "700");  // the folder is the gang's own
    struct stat info {};
    EXPECT_NE(stat(events.substr(0, events.rfind('/')).c_str(), &info), 0)
        << "the pipe's folder is gone after the run";
}

TEST(GangRun, VerdictOfEachWayARunCanEnd) {
    struct Case {
        std::string body;  // the child
        State state;
        std::string detail;      // in the table
        std::string errorClass;  // from the run's result
    };
    // Success takes both a result of ok and exit status 0, so "ok; exit 3" fails. Lines that are
    // not JSON, are cut short, are no object or name an unknown event are passed over. The version
    // must be the number 1: a 2, the string "1" or no run_begin at all fails the run even when its
    // result says ok. In the kill rows $$ is the shell's own process id, so the child ends itself.
    std::vector<Case> cases = {
        {"ok", State::Programmed, "", ""},
        // The console is not read: only the run's own result counts.
        {"printf '\\t[ERROR_MESSAGE]on the console\\n'; ok", State::Programmed, "", ""},
        {"ok; exit 3", State::Failed,
         "[ERROR_MESSAGE]The run reported success but ended with exit status 3", ""},
        {R"(ev '{"event":"run_begin","v":1}'; ev '{"event":"run_end","result":"failed"}'; exit 1)",
         State::Failed, "[ERROR_MESSAGE]The run failed (exit status 1)", ""},
        {"exit 0", State::Failed, "[ERROR_MESSAGE]The run ended without its result (exit status 0)",
         ""},
        {R"(ev '{"event":"run_begin","v":1}'; ev '{"event":"step_begin","index":1}'; kill -KILL $$)",
         State::Failed, "[ERROR_MESSAGE]The run ended without its result (killed by Killed)", ""},
        {"kill -SEGV $$", State::Failed,
         "[ERROR_MESSAGE]The run ended without its result (killed by Segmentation fault)", ""},
        {"ev 'not json'; ev '{\"event\":'; ev '[]'; ev '{\"event\":\"new_kind\"}'; ok",
         State::Programmed, "", ""},
        {R"(ev '{"event":"run_begin","v":2}'; ev '{"event":"run_end","result":"ok","exit":0}')",
         State::Failed, "[ERROR_MESSAGE]The run's event stream is of version 2, not 1", ""},
        {R"(ev '{"event":"run_end","result":"ok","exit":0}')", State::Failed,
         "[ERROR_MESSAGE]The run's event stream gave no version", ""},
        {R"(ev '{"event":"run_begin","v":"1"}'; ev '{"event":"run_end","result":"ok","exit":0}')",
         State::Failed, "[ERROR_MESSAGE]The run's event stream gave no version", ""},
    };
    // The error text from the run's result becomes the detail unchanged, with no prefix added, and
    // its class is handed on separately.
    for (const std::string errorClass : {"link", "access", "verify", "input", "refused", "usage"}) {
        cases.push_back({"failed 'It went wrong: " + errorClass + "' " + errorClass + "; exit 1",
                         State::Failed, "It went wrong: " + errorClass, errorClass});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        GangScratch dir;
        // Two devices show that each run gets its own verdict from its own events.
        const auto run = runGang(dir, c.body, {"/dev/ttyA", "/dev/ttyB"});
        ASSERT_EQ(run.runs.size(), 2u);
        for (const auto& r : run.runs) {
            EXPECT_EQ(r.state, c.state);
            EXPECT_EQ(r.detail, c.detail);
            EXPECT_EQ(r.errorClass, c.errorClass);
        }
        EXPECT_EQ(run.status, c.state == State::Programmed ? 0 : 1);
    }
}

TEST(GangRun, TheViewFollowsTheStepsAndTheTransfer) {
    GangScratch dir;
    RecordingView recorder;
    const auto run = runGang(dir,
                             R"(ev '{"event":"run_begin","v":1}'; )"
                             R"(ev '{"event":"step_begin","index":3,"text":"MASS_ERASE now"}'; )"
                             R"(ev '{"event":"progress","index":3,"done":5,"total":10}'; )"
                             "sleep 0.5; ok",
                             {"/dev/ttyA"}, 0, {"PATH=/usr/bin:/bin"}, &recorder);
    EXPECT_EQ(run.status, 0);
    bool seen = false;
    for (const auto& r : recorder.seen) {
        seen |= r.state == State::Running && r.step == 3 && r.steps == 3 &&
                r.currentLine == "MASS_ERASE now" && r.done == 5 && r.total == 10;
    }
    EXPECT_TRUE(seen) << recorder.seen.size() << " refreshes";

    // The MODE line shows the device this run goes to, not the one the script names.
    RecordingView mode;
    runGang(dir,
            R"(ev '{"event":"run_begin","v":1}'; )"
            R"(ev '{"event":"step_begin","index":1,"text":"MODE 2xx UART 115200 /dev/ttyUSB0"}'; )"
            "sleep 0.5; ok",
            {"/dev/ttyA"}, 0, {"PATH=/usr/bin:/bin"}, &mode);
    bool own = false;
    for (const auto& r : mode.seen) own |= r.currentLine == "MODE 2xx UART 115200 /dev/ttyA";
    EXPECT_TRUE(own) << mode.seen.size() << " refreshes";
}

TEST(GangRun, AFailedDeviceFailsOnlyItsOwnRow) {
    GangScratch dir;
    const auto run =
        runGang(dir,
                "case $TRELVO_DEVICE in *bad) sleep 0.1; failed gone link; exit 1;; esac; "
                "sleep 0.4; ok",
                {"/dev/ok1", "/dev/bad", "/dev/ok2"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.runs[0].state, State::Programmed);
    EXPECT_EQ(run.runs[1].state, State::Failed);
    EXPECT_EQ(run.runs[1].detail, "gone");
    EXPECT_EQ(run.runs[2].state, State::Programmed);
    // The good children sleep 0.4 s and the bad one 0.1 s, so these two checks show that time is
    // taken per run and not for the whole gang.
    EXPECT_GE(run.runs[0].seconds, 0.4);
    EXPECT_LT(run.runs[1].seconds, run.runs[0].seconds);
    // The failure is reported while the others still go on.
    EXPECT_LT(run.console.find("bad: failed"), run.console.find("ok1: programmed"));
}

TEST(GangRun, OutputFileHoldsTheWholeConsoleAndTakesTheLogsName) {
    struct Case {
        std::string log;  // named by the run's result, in the scratch folder
        std::string out;  // the output's name then; "" for its own
    };
    // A log ending in .log lends its name to the output file, so any_name.log gives any_name.out.
    // A log called notes.txt does not, and the output keeps the name built from script and device.
    for (const Case& c : {Case{"any_name.log", "any_name.out"}, Case{"notes.txt", ""}}) {
        SCOPED_TRACE(c.log);
        GangScratch dir;
        const std::string log = dir.file(c.log);
        // The last echo comes after run_end, so the output has to be collected until the child
        // ends, not just until its result arrives.
        const std::string body = "echo out; echo err >&2; touch '" + log +
                                 R"('; ev '{"event":"run_begin","v":1}'; )"
                                 R"(ev '{"event":"run_end","result":"ok","exit":0,"log":")" +
                                 log + R"("}'; echo after)";
        const auto run = runGang(dir, body, {"/dev/ttyUSB3"});
        ASSERT_EQ(run.runs.size(), 1u);
        EXPECT_EQ(run.runs[0].logPath, log);
        // Exactly one .out file may exist, so taking the log's name must not leave a second file
        // under the earlier name.
        const auto outs = dir.list("", ".out");
        ASSERT_EQ(outs.size(), 1u);
        // For the output's own name only the beginning is fixed; the rest depends on when the run
        // started.
        if (!c.out.empty()) EXPECT_EQ(outs[0], c.out);
        else EXPECT_EQ(outs[0].rfind("flash_ttyUSB3_", 0), 0u) << outs[0];
        EXPECT_EQ(run.runs[0].outPath, dir.file(outs[0]));
        // Standard output and standard error go to the same file, in the order they were written.
        EXPECT_EQ(dir.read(outs[0]), "out\nerr\nafter\n");
    }
}

// Names that can be guessed ahead: a link planted at them is never followed, and a file
// already there is never truncated nor renamed over.
TEST(GangRun, TheOutputIsANewFileWhateverWasPlantedAtItsNames) {
    GangScratch dir;
    const std::string victim = dir.write("victim", "keep\n");
    const std::string script = dir.file("flash.txt");
    const std::time_t now = std::time(nullptr);
    constexpr int AHEAD_SECONDS = 120;  // the run starts within them, however loaded the machine
    for (std::time_t t = now; t < now + AHEAD_SECONDS; ++t) {
        ASSERT_EQ(symlink(victim.c_str(), RunFiles::outPath(script, "/dev/ttyUSB3", t).c_str()), 0);
    }
    const std::string named = dir.write("named.out", "an older output\n");  // the log's name
    const std::string log = dir.file("named.log");
    const std::string body = "echo out; touch '" + log +
                             R"('; ev '{"event":"run_begin","v":1}'; )"
                             R"(ev '{"event":"run_end","result":"ok","exit":0,"log":")" + log +
                             R"("}')";
    const auto run = runGang(dir, body, {"/dev/ttyUSB3"});
    ASSERT_EQ(run.runs.size(), 1u);
    EXPECT_EQ(run.runs[0].state, State::Programmed) << run.runs[0].detail;
    EXPECT_EQ(dir.read("victim"), "keep\n");
    EXPECT_EQ(dir.read("named.out"), "an older output\n");
    // The output kept a name of its own beside the link that took its first choice.
    const std::string out = run.runs[0].outPath;
    ASSERT_EQ(out.size() > 6 ? out.substr(out.size() - 6) : out, "-2.out") << out;
    struct stat info {};
    ASSERT_EQ(lstat(out.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << out;
    EXPECT_EQ(readFile(out), "out\n");
    EXPECT_EQ(lstat((out.substr(0, out.size() - 6) + ".out").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the planted link is left as it was";
}

TEST(GangRun, WithoutALogTheOutputIsNamedFromTheStartTime) {
    GangScratch dir;
    // The start time is not known to the test, so the clock is read on both sides of the run to
    // bracket it.
    const std::time_t before = std::time(nullptr);
    const auto run = runGang(dir, "echo hi; ok", {"/dev/ttyS0"});
    const std::time_t after = std::time(nullptr);
    const auto outs = dir.list("flash_ttyS0_", ".out");
    ASSERT_EQ(outs.size(), 1u);
    bool named = false;
    // Tries each second in the bracket: if the clock read 100 before and 102 after, the names for
    // 100, 101 and 102 are all accepted.
    for (std::time_t t = before; t <= after; ++t)
        named |= dir.file(outs[0]) == RunFiles::outPath(dir.file("flash.txt"), "/dev/ttyS0", t);
    EXPECT_TRUE(named) << outs[0];
    EXPECT_EQ(run.runs[0].logPath, "");
}

TEST(GangRun, AProgramThatCannotStartFailsEveryRowWithTheReason) {
    GangScratch dir;
    Gang::Settings settings;
    // Nothing creates this path, so starting the program fails for each device. That is reported
    // in the rows and as status 1, not thrown out of run().
    settings.command = {dir.file("no-such-trelvo")};
    settings.script = dir.write("flash.txt", "LOG\n");
    settings.devices = {"/dev/a", "/dev/b"};
    std::ostringstream console;
    PlainView view(console);
    Gang gang(settings, view);
    EXPECT_EQ(gang.run(), 1);
    for (const auto& r : gang.runs()) {
        EXPECT_EQ(r.state, State::Failed);
        EXPECT_EQ(r.detail, "[ERROR_MESSAGE]Cannot run " + dir.file("no-such-trelvo") +
                                ": No such file or directory");
    }
}

TEST(GangRun, ScriptThatCannotBeReadIsRefusedBeforeAnyRun) {
    GangScratch dir;
    Gang::Settings settings;
    // A program that can be started, so the missing script is the only cause left for the refusal.
    settings.command = {"/bin/true"};
    settings.script = dir.file("missing.txt");
    settings.devices = {"/dev/a"};
    std::ostringstream console;
    PlainView view(console);
    // The constructor itself throws, so there is no gang on which run() could be called, and the
    // view has printed nothing.
    EXPECT_THROW(Gang(settings, view), std::runtime_error);
    EXPECT_EQ(console.str(), "");
}

TEST(GangRun, ExitStatusIsZeroOneOrTheStopSignals) {
    // Fills the records in blocks: programmed, then failed, then stopped. For 1, 2, 2 that makes
    // index 0 programmed, 1 and 2 failed, 3 and 4 stopped.
    const auto runs = [](size_t programmed, size_t failed, size_t stopped) {
        std::vector<RunRecord> r(programmed + failed + stopped);
        for (size_t i = 0; i < r.size(); ++i) {
            r[i].state = i < programmed            ? State::Programmed
                         : i < programmed + failed ? State::Failed
                                                   : State::Stopped;
        }
        return r;
    };
    struct Case {
        size_t programmed, failed, stopped;  // devices in each state
        int stopSignal;                      // that stopped the gang, 0 for none
        int status;
    };
    // A stop signal decides the status whatever the rows say: 128 plus its number, so SIGINT (2)
    // gives 130 even with all three programmed, and SIGTERM (15) gives 143. Failures are not
    // counted into the status: 300 of them give 1, whereas a raw count would be cut to 8 bits and
    // come out as 44. An empty gang gives 0.
    for (const Case c :
         {Case{3, 0, 0, 0, 0}, Case{3, 2, 0, 0, 1}, Case{0, 300, 0, 0, 1}, Case{0, 0, 0, 0, 0},
          Case{3, 0, 0, SIGINT, 130}, Case{1, 2, 2, SIGINT, 130}, Case{0, 0, 3, SIGTERM, 143}}) {
        SCOPED_TRACE(std::to_string(c.programmed) + " " + std::to_string(c.failed) + " " +
                     std::to_string(c.stopped) + " " + std::to_string(c.stopSignal));
        EXPECT_EQ(Gang::exitStatus(runs(c.programmed, c.failed, c.stopped), c.stopSignal),
                  c.status);
    }
}

}  // namespace
