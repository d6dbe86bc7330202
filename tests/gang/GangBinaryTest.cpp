// The trelvo-gang binary: usage, plain console lines and table, and stopping on a signal.
// A shell script given through TRELVO_BIN plays trelvo.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "GangScratch.h"
#include "SerialStore.h"
#include "support/Process.h"

namespace {

// runGang spends this once over all its waits; the tests that drive support::Process themselves
// allow it for each wait.
constexpr int RUN_TIMEOUT_SECONDS = 60;

struct Ran {
    std::string output;  // standard output and error
    int status = -1;     // exit status, -1 when killed
};

// trelvo-gang with `args`, standard output and error into one pipe; `trelvo` is put in
// TRELVO_BIN when not empty.
support::Process::Options gangOptions(const std::vector<std::string>& args,
                                      const std::string& trelvo,
                                      const std::vector<std::string>& environment = {}) {
    // Nothing is started here, so a caller can still change the options, as the test with the
    // second stop request does with `err`.
    support::Process::Options options;
    options.command = {TRELVO_GANG_BIN};
    options.command.insert(options.command.end(), args.begin(), args.end());
    options.environment = environment;
    if (!trelvo.empty()) options.environment.push_back("TRELVO_BIN=" + trelvo);
    options.out = support::Process::Sink::pipe();
    options.err = support::Process::Sink::out();
    return options;
}

// Runs trelvo-gang to its end. Once `ready` holds (asked whenever output arrives and at every
// poll interval), `sig` is sent to the gang.
Ran runGang(const std::vector<std::string>& args, const std::string& trelvo,
            const std::function<bool(const std::string&)>& ready = nullptr, int sig = SIGINT,
            const std::vector<std::string>& environment = {}) {
    support::Process gang(gangOptions(args, trelvo, environment));
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(RUN_TIMEOUT_SECONDS);
    // All waits draw on the one deadline: when `ready` takes 20 s to hold, about 40 s are left for
    // the rest. Past the deadline the value is negative, hence the clamp to 0 before the last
    // wait.
    const auto left = [&deadline] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
    };
    using ReadEnd = support::Process::ReadEnd;
    // The signal goes out only when `ready` held. If the gang ends first or the time runs out,
    // nothing is sent and the test sees how the gang ended on its own.
    if (ready && gang.readUntil([&] { return ready(gang.out()); }, left()) == ReadEnd::Enough) {
        gang.signal(sig);
    }
    Ran ran;
    // Reading comes before wait(): a gang with more output than the pipe holds would block on
    // writing and not end while nobody reads.
    const bool timedOut = gang.readToEnd(left()) == ReadEnd::TimedOut;
    if (timedOut) gang.signal(SIGKILL);
    ran.output = gang.out();
    // The tests print the output when a check fails, so the mark tells a hung gang from one that
    // ended by itself.
    if (timedOut) ran.output += "\n<killed: time-out>";
    const auto ended = gang.wait(std::max(left(), std::chrono::milliseconds(0)));
    // A gang ended by a signal and one not collected in the time left both give -1, which matches
    // none of the statuses the tests expect.
    ran.status = ended && ended->exited() ? ended->code : -1;
    return ran;
}

// Shell functions for the fake trelvo: `ev JSON` writes one event, `ok` a whole successful run,
// `failed ERROR CLASS` one that failed.
const std::string PRELUDE =
    R"(ev() { printf '%s\n' "$1" >> "$TRELVO_EVENTS"; })"
    "\n"
    R"(ok() { ev '{"event":"run_begin","t":0,"v":1}'; )"
    R"(ev '{"event":"run_end","t":1,"result":"ok","exit":0,"first_error":null,"log":null}'; })"
    "\n"
    R"(failed() { ev '{"event":"run_begin","t":0,"v":1}'; )"
    R"(ev "{\"event\":\"run_end\",\"result\":\"failed\",\"exit\":1,)"
    R"(\"first_error\":\"$1\",\"class\":\"$2\",\"log\":null}"; })"
    "\n";

// Puts the shell functions before `body`, so a body can be as short as "ok". The file name is
// fixed: a scratch folder holds one fake at a time.
std::string fakeTrelvo(const GangScratch& dir, const std::string& body) {
    const std::string path = dir.write("fake-trelvo", "#!/bin/sh\n" + PRELUDE + body + "\n");
    // Without the execute bit the system refuses to start the script, whatever its #! line says.
    chmod(path.c_str(), 0755);
    return path;
}

// The lines of a JSON Lines text, each parsed; a line that is not JSON fails the test.
std::vector<nlohmann::json> jsonLines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    size_t start = 0;
    // For "{}\n{}\n" the lines start at 0 and 3 and `start` ends at 6, the size of the text. A
    // last line without its newline is not parsed, but leaves `start` short of the size and so
    // fails the check below. An empty text gives no lines and passes, which is why callers check
    // the count.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        // With exceptions switched off, a bad line parses to a discarded value. That is no object,
        // so the next check prints the line instead of the test ending in an exception.
        lines.push_back(nlohmann::json::parse(text.substr(start, end - start), nullptr, false));
        EXPECT_TRUE(lines.back().is_object()) << text.substr(start, end - start);
    }
    EXPECT_EQ(start, text.size()) << "the last line ends with a newline";
    return lines;
}

// Status 2 is kept for a gang that could not begin; a gang that ran and had failed units ends with
// 1, as the tests below expect.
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
        // The table's header begins with "Device". The search minds the case, so "No device given"
        // does not trip it.
        EXPECT_EQ(ran.output.find("Device"), std::string::npos) << "no table after bad usage";
    }
    // The arguments are fine this time; only the program named by TRELVO_BIN is missing, and that
    // must be found out before the gang reports on any device.
    const Ran missing = runGang({script, "/dev/a"}, dir.file("no-trelvo"));
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.output.find("[ERROR_MESSAGE]Cannot run " + dir.file("no-trelvo")),
              std::string::npos);
}

TEST(GangBinary, HelpExplainsTheCommand) {
    const Ran ran = runGang({"--help"}, "");
    EXPECT_EQ(ran.status, 0);
    // Searching backwards from position 0 can match only at the very start, so the usage line has
    // to be the first thing printed.
    EXPECT_EQ(
        ran.output.rfind("Usage: trelvo-gang [--jobs N] [--events FILE] SCRIPT DEVICE...\n", 0), 0u)
        << ran.output;
    EXPECT_NE(ran.output.find("TRELVO_BIN"), std::string::npos);
    const Ran version = runGang({"--version"}, "");
    EXPECT_EQ(version.status, 0);
    // The whole output is compared, so this text has to change together with the program's
    // version.
    EXPECT_EQ(version.output, "trelvo-gang 3.2.1\n");
}

TEST(GangBinary, PlainLinesThenTheTableAndTheFailureCount) {
    GangScratch dir;
    // ttyBAD prints an error line in red, reports the failure and exits with 1; the others take
    // 0.2 s and report success. The coloured line lands in the run's own output, and the check at
    // the end makes sure that no escape character gets from there to the console.
    const std::string trelvo =
        fakeTrelvo(dir,
                   "case $TRELVO_DEVICE in */ttyBAD) printf '\\t\\033[0;31m[ERROR_MESSAGE]no "
                   "answer\\n'; failed 'no answer' link; exit 1;; esac; sleep 0.2; echo done; ok");
    const std::string script = dir.write("s.txt", "LOG\n");
    // One job at a time fixes the order of the console lines. With more jobs, a second device
    // could be started before the first is done, and the list below would not hold.
    const Ran ran = runGang({"-j", "1", script, "/dev/ttyA", "/dev/ttyBAD", "/dev/ttyC"}, trelvo);
    EXPECT_EQ(ran.status, 1);
    const std::string expected[] = {
        "ttyA: started\n", "ttyA: programmed (", "ttyBAD: started\n",  "ttyBAD: failed (",
        "): no answer\n",  "ttyC: started\n",    "ttyC: programmed (",
    };
    // `at` moves past each piece found, so the pieces must come in this order, with other text
    // such as the seconds allowed between them. After the loop it stands behind the last console
    // line's opening, so the table is looked for only from there on.
    size_t at = 0;
    for (const auto& piece : expected) {
        const size_t found = ran.output.find(piece, at);
        ASSERT_NE(found, std::string::npos) << "missing in order: " << piece << "\n" << ran.output;
        at = found + piece.size();
    }
    // The times differ from run to run, but the pattern allows one digit before the point: each
    // run must stay under 10 s. It also fixes the column widths, and that a row without an error
    // ends right after its time, with no trailing blanks.
    EXPECT_TRUE(std::regex_search(ran.output.substr(at),
                                  std::regex("\n"
                                             "Device  Result       Time  Error\n"
                                             "ttyA    programmed  \\d\\.\\d s\n"
                                             "ttyBAD  failed      \\d\\.\\d s  no answer\n"
                                             "ttyC    programmed  \\d\\.\\d s\n"
                                             "2 of 3 programmed\n$")))
        << ran.output;
    EXPECT_EQ(ran.output.find('\x1b'), std::string::npos) << "no colour escapes reach the console";
}

// The fake ignores INT and writes "stopping" only on TERM, so that word in its output proves that
// the gang sent TERM, whichever signal it got itself. Its sleeps are short because a shell runs a
// trap only after the command in progress has ended.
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
        // "running" is printed after the traps are set. A signal sent on the console's "started"
        // line could reach a shell without its trap, which would then die without "stopping". The
        // files fill without any output from the gang, so this relies on being asked at poll
        // intervals too.
        const auto bothRunning = [&dir](const std::string&) {
            const auto outs = dir.list("s_tty", ".out");
            return outs.size() == 2 && dir.read(outs[0]) == "running\n" &&
                   dir.read(outs[1]) == "running\n";
        };
        // Two jobs for three devices keep ttyC waiting, which gives the table its "not started"
        // row.
        const Ran ran = runGang({"--jobs", "2", "--events", dir.file("gang.events"), script,
                                 "/dev/ttyA", "/dev/ttyB", "/dev/ttyC"},
                                trelvo, bothRunning, sig);
        // The shell's convention for an end by signal: 130 for SIGINT (2), 143 for SIGTERM (15).
        EXPECT_EQ(ran.status, 128 + sig) << ran.output;
        EXPECT_TRUE(std::regex_search(ran.output, std::regex("\n"
                                                             "ttyA    stopped  \\d\\.\\d s\n"
                                                             "ttyB    stopped  \\d\\.\\d s\n"
                                                             "ttyC    stopped      -  not started\n"
                                                             "0 of 3 programmed\n$")))
            << ran.output;
        EXPECT_EQ(ran.output.find("ttyC: started"), std::string::npos);
        const auto events = jsonLines(dir.read("gang.events"));
        // Three device_end lines and one gang_end: ttyC gets its line although it never started,
        // so a reader of the events can account for every device given.
        ASSERT_EQ(events.size(), 4u) << dir.read("gang.events");
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(events[i]["event"], "device_end");
            EXPECT_EQ(events[i]["result"], "stopped") << events[i];
            // Being stopped is a result of its own and not an error, so the error field stays
            // null.
            EXPECT_TRUE(events[i]["first_error"].is_null()) << events[i];
        }
        EXPECT_EQ(events[3]["event"], "gang_end");
        EXPECT_EQ(events[3]["stopped"], 3);
        EXPECT_EQ(events[3]["programmed"], 0);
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
    // Driven by hand because runGang can send only one signal.
    support::Process gang(std::move(options));
    // Kept as a reference so that the condition below and the last check see the text as it grows;
    // a copy taken here would stay as it is now.
    const std::string& output = gang.out();
    ASSERT_EQ(
        gang.readUntil([&output] { return output.find("ttyA: started") != std::string::npos; },
                       std::chrono::seconds(RUN_TIMEOUT_SECONDS)),
        support::Process::ReadEnd::Enough)
        << output;
    // The console's "started" may come before the shell has set its trap, and a TERM in between
    // would end the run at the first request. So the run's own output is polled as well, up to 100
    // times 50 ms, or 5 s.
    for (int i = 0; i < 100 && !(dir.list("s_ttyA_", ".out").size() == 1 &&
                                 dir.read(dir.list("s_ttyA_", ".out")[0]) == "running\n");
         ++i) {
        usleep(50000);  // until its trap is set
    }
    gang.signal(SIGINT);
    // Signals of the same kind do not queue: a second SIGINT sent while the first is still pending
    // would merge with it, and the gang would see one request. The pause lets it take the first.
    usleep(300000);
    gang.signal(SIGINT);  // asked again: no more waiting
    gang.readToEnd(std::chrono::seconds(RUN_TIMEOUT_SECONDS));
    const auto ended = gang.wait(std::chrono::seconds(RUN_TIMEOUT_SECONDS));
    ASSERT_TRUE(ended && ended->exited());
    // 128 + SIGINT again: that the run had to be killed does not change the gang's own status.
    EXPECT_EQ(ended->code, 130);
    EXPECT_TRUE(std::regex_search(output, std::regex("\nttyA    stopped  \\d\\.\\d s\n")))
        << output;
}

TEST(GangBinary, EventsTellEachDevicesEndAndTheGangs) {
    GangScratch dir;
    const std::string log = dir.file("s_ok.log");
    // The device name picks the ending: ttyOK makes a log and names it, ttyBAD fails with an error
    // and a class after 0.2 s, ttyGONE kills itself after run_begin and so leaves no run_end, and
    // any other device, here the link, succeeds without a log.
    const std::string trelvo =
        fakeTrelvo(dir,
                   "case $TRELVO_DEVICE in\n"
                   "*/ttyOK) touch '" +
                       log +
                       R"('; ev '{"event":"run_begin","v":1}'; )"
                       R"(ev '{"event":"run_end","result":"ok","exit":0,"log":"/)" +
                       log +  // the program names an absolute log with two leading slashes
                       R"("}';;)"
                       "\n"
                       "*/ttyBAD) sleep 0.2; failed 'Flash write check failed!' verify; exit 1;;\n"
                       R"(*/ttyGONE) ev '{"event":"run_begin","v":1}'; kill -KILL $$;;)"
                       "\n"
                       "*) ok;;\n"
                       "esac");
    const std::string script = dir.write("s.txt", "LOG\n");
    // A stable name that links to the character device keeps its own name.
    const std::string link = dir.file("by-id-link");
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    const Ran ran = runGang({"--events", dir.file("gang.events"), script, "/dev/ttyOK",
                             "/dev/ttyBAD", "/dev/ttyGONE", link},
                            trelvo);
    EXPECT_EQ(ran.status, 1) << ran.output;
    EXPECT_TRUE(std::regex_search(ran.output, std::regex("\nby-id-link  programmed +\\d")))
        << ran.output;

    const auto events = jsonLines(dir.read("gang.events"));
    ASSERT_EQ(events.size(), 5u) << dir.read("gang.events");
    // The error and its class are JSON values so that one comparison covers both a text and null;
    // the nullptr entries below become JSON null.
    struct Expected {
        std::string device, result;
        nlohmann::json firstError, errorClass;  // null when none
        bool log;                               // has one
    };
    const Expected expected[] = {
        {"/dev/ttyOK", "programmed", nullptr, nullptr, true},
        {"/dev/ttyBAD", "failed", "Flash write check failed!", "verify", false},
        {"/dev/ttyGONE", "failed", "The run ended without its result (killed by Killed)", nullptr,
         false},
        {link, "programmed", nullptr, nullptr, false},
    };
    // Collects the latest device time; the gang's own line must not be dated before it.
    double lastT = 0;
    for (const auto& e : expected) {
        SCOPED_TRACE(e.device);
        // Looked up by device because the runs may end in any order. The last line is left out of
        // the search, since it must be gang_end, so `events.end() - 1` means "not found".
        const auto found = std::find_if(events.begin(), events.end() - 1, [&](const auto& line) {
            return line.value("device", "") == e.device;
        });
        ASSERT_NE(found, events.end() - 1);
        const auto& line = *found;
        EXPECT_EQ(line["event"], "device_end");
        EXPECT_EQ(line["result"], e.result);
        EXPECT_EQ(line["first_error"], e.firstError);
        EXPECT_EQ(line["class"], e.errorClass);
        EXPECT_TRUE(line["t"].is_number()) << line;
        EXPECT_GE(line["seconds"].get<double>(), 0.0);
        if (e.log) {
            // The run named this file with two leading slashes; the event must give the plain
            // path, or this comparison fails.
            EXPECT_EQ(line["log"], log);
            EXPECT_EQ(line["out"], dir.file("s_ok.out")) << "the output takes the log's name";
        } else {
            EXPECT_TRUE(line["log"].is_null()) << line;
        }
        ASSERT_TRUE(line["out"].is_string()) << line;
        // The output file must exist for each device, the run that was killed included.
        EXPECT_EQ(access(line["out"].get<std::string>().c_str(), F_OK), 0) << line["out"];
        lastT = std::max(lastT, line["t"].get<double>());
    }
    const auto& end = events.back();
    EXPECT_EQ(end["event"], "gang_end");
    EXPECT_EQ(end["programmed"], 2);
    EXPECT_EQ(end["failed"], 2);
    EXPECT_EQ(end["stopped"], 0);
    EXPECT_GE(end["t"].get<double>(), lastT);
    // ttyBAD alone sleeps 0.2 s, and a gang cannot be over before its longest run.
    EXPECT_GE(end["seconds"].get<double>(), 0.2);
}

// The parent folder is missing, so the file cannot even be opened, and the gang gives up with 2. A
// file that opens but fails on writing is another matter: the next test expects that gang to go
// on.
TEST(GangBinary, EventsThatCannotBeWrittenAreAUsageError) {
    GangScratch dir;
    const std::string script = dir.write("s.txt", "LOG\n");
    const Ran ran = runGang({"--events", dir.file("no/such/folder.events"), script, "/dev/ttyA"},
                            fakeTrelvo(dir, "ok"));
    EXPECT_EQ(ran.status, 2);
    EXPECT_NE(ran.output.find("[ERROR_MESSAGE]Cannot write the events to " +
                              dir.file("no/such/folder.events") + ": No such file or directory"),
              std::string::npos)
        << ran.output;
}

TEST(GangBinary, EventsOnAFullDiskAreNamedOnceAndTheRunsGoOn) {
    GangScratch dir;
    const std::string script = dir.write("s.txt", "LOG\n");
    // /dev/full opens like any file, then fails each write with "No space left on device", so the
    // trouble starts only once the gang is under way.
    const Ran ran =
        runGang({"--events", "/dev/full", script, "/dev/ttyA", "/dev/ttyB"}, fakeTrelvo(dir, "ok"));
    // Both units were programmed, and lost events do not change that: the status stays 0.
    EXPECT_EQ(ran.status, 0) << ran.output;
    const std::string line =
        "[ERROR_MESSAGE]Writing the events to /dev/full failed: No space left on device!\n";
    // Two devices and the gang's end give more than one event to write, so a message for each
    // failure would show up as a second match after `at`.
    const size_t at = ran.output.find(line);
    ASSERT_NE(at, std::string::npos) << ran.output;
    EXPECT_EQ(ran.output.find(line, at + 1), std::string::npos) << "once\n" << ran.output;
    EXPECT_TRUE(std::regex_search(ran.output, std::regex("\nttyA +programmed .*\n"
                                                         "ttyB +programmed .*\n"
                                                         "2 of 2 programmed\n$")))
        << ran.output;
}

// A run that reports its failure gives its number back, as the journal test below shows. This one
// dies between run_begin and run_end, so the number may already be in the unit and must not reach
// another.
TEST(GangBinary, ARunThatEndedWithoutItsResultLeavesItsNumberVoid) {
    GangScratch dir;
    const std::string trelvo = fakeTrelvo(
        dir, R"(case $TRELVO_DEVICE in */ttyGONE) ev '{"event":"run_begin","v":1}'; kill -KILL $$;; )"
             "esac; ok");
    const std::string script = dir.write("job.txt", "LOG\nRX_UNIT_DATA\n");
    // One job at a time ties the numbers to the order of the devices: 1000, 1001, 1002.
    const Ran ran = runGang({"-j", "1", "--serial", "1000", "--serial-at", "0x1800", script,
                             "/dev/ttyA", "/dev/ttyGONE", "/dev/ttyC"},
                            trelvo);
    EXPECT_EQ(ran.status, 1) << ran.output;
    // Nobody knows whether its unit holds 1001 by now: the next unit gets 1002.
    EXPECT_TRUE(std::regex_search(
        ran.output,
        std::regex("\nDevice   Result      Serial   Time  Error\n"
                   "ttyA     programmed    1000  \\d\\.\\d s\n"
                   "ttyGONE  failed        1001  \\d\\.\\d s  \\[ERROR_MESSAGE\\]The run ended without its result "
                   "\\(killed by Killed\\); serial number 1001 is void: the unit may hold it\n"
                   "ttyC     programmed    1002  \\d\\.\\d s\n"
                   "2 of 3 programmed\n"
                   "Void serial numbers in " +
                   dir.file("job.serial") +
                   " \\(their units may hold them; never handed out again\\): 1001\n$")))
        << ran.output;
    // Opened afresh after the gang has ended: the void number must be in the file, not only on the
    // console.
    EXPECT_EQ(SerialStore::open(dir.file("job.serial"), 1000, 2000)->voided(),
              std::vector<std::uint64_t>({1001}));
}

TEST(GangBinary, ASerialNumberBeyondTheFamilysAddressesIsRefusedBeforeAnyRun) {
    GangScratch dir;
    const std::string trelvo = fakeTrelvo(dir, "echo ran; ok");
    struct Case {
        std::string modes;    // the script's MODE lines, after its first line (LOG)
        std::string at, format;
        std::string refusal;  // "" when the gang runs
    };
    // What counts is the last byte written. Four bytes at 0xFFFFFC end at 0xFFFFFF and fit; at
    // 0xFFFFFD they end at 0x1000000 and do not. Six bytes at 0xFFFFFB end at 0x1000000 as well.
    // Four bytes at 0xFFFFFFFE end at 0x100000001, which no longer fits in 32 bits: a sum kept in
    // 32 bits would wrap to 1 and let the address pass.
    const Case cases[] = {
        {"MODE 2xx UART 115200 /dev/ttyA\n", "0xFFFFFC", "le32", ""},
        {"MODE 2xx UART 115200 /dev/ttyA\n", "0xFFFFFD", "le32",
         "--serial-at 0xFFFFFD: its 4 bytes (le32) end beyond 0xFFFFFF, the last address of the "
         "family 2xx (SCRIPT line 2)"},
        {"MODE Flash USB\n", "0x1000000", "le16",
         "--serial-at 0x1000000: its 2 bytes (le16) end beyond 0xFFFFFF, the last address of the "
         "family Flash (SCRIPT line 2)"},
        {"MODE CRYPTO UART\n", "0xFFFFFB", "ascii:6",
         "--serial-at 0xFFFFFB: its 6 bytes (ascii:6) end beyond 0xFFFFFF, the last address of "
         "the family CRYPTO (SCRIPT line 2)"},
        {"MODE R7xx UART 115200 /dev/ttyA\n", "0xFFFFFC", "le32", ""},
        {"MODE R7xx UART 115200 /dev/ttyA\n", "0xFFFFFFFE", "be32",
         "--serial-at 0xFFFFFFFE: its 4 bytes (be32) end beyond 0xFFFFFFFF, the last address of "
         "the family R7xx (SCRIPT line 2)"},
        // The narrowest of a script's families counts.
        {"MODE R7xx UART\n// MODE 2xx UART\nMODE 3xx, UART // R7xx\n", "0x1000000", "le32",
         "--serial-at 0x1000000: its 4 bytes (le32) end beyond 0xFFFFFF, the last address of the "
         "family 3xx (SCRIPT line 4)"},
        {"", "0xFFFFFFFC", "le32", ""},  // no family known: the runs refuse the script
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modes + c.at);
        const std::string script = dir.write("job.txt", "LOG\n" + c.modes + "RX_UNIT_DATA\n");
        const Ran ran = runGang({"--serial", "1", "--serial-at", c.at, "--serial-format", c.format,
                                 script, "/dev/ttyA"},
                                trelvo);
        std::string refusal = c.refusal;
        // The table of cases is written before the script's path is known, so SCRIPT holds its
        // place until here.
        if (const size_t at = refusal.find("SCRIPT"); at != std::string::npos)
            refusal.replace(at, 6, script);
        if (refusal.empty()) {
            EXPECT_EQ(ran.status, 0) << ran.output;
            EXPECT_EQ(dir.list("job_ttyA", ".out").size(), 1u);
        } else {
            EXPECT_EQ(ran.status, 2);
            // The whole output is compared: the refusal is the only thing printed, without a table
            // or a "started" line.
            EXPECT_EQ(ran.output, "[ERROR_MESSAGE]" + refusal + "\n");
            EXPECT_TRUE(dir.list("job_ttyA").empty()) << "no run started";
        }
        // The cases share one folder. Outputs left behind would be counted by the next case, and
        // the store would carry its used numbers over.
        for (const auto& name : dir.list("job_ttyA")) unlink(dir.file(name).c_str());
        unlink(dir.file("job.serial").c_str());
    }
}

// Table, store, journal and events must agree about the same three units. The failed second unit
// frees 1001 for the third, which works out this way only because one job at a time ends each run
// before the next one takes a number.
TEST(GangBinary, SerialNumbersAndJournalLinesPerUnit) {
    GangScratch dir;
    // Tells what it was given, reads one image and fails on ttyBAD.
    const std::string trelvo = fakeTrelvo(
        dir,
        "echo \"unit=$TRELVO_UNIT_DATA journal=$TRELVO_JOURNAL\"; "
        R"(ev '{"event":"run_begin","v":1}'; )"
        R"(ev '{"event":"image","file":"img.hex","format":"hex","bytes":4,"sha256":"ab12"}'; )"
        "case $TRELVO_DEVICE in */ttyBAD) failed 'Flash write check failed!' verify; exit 1;; "
        "esac; "
        R"(ev '{"event":"run_end","result":"ok","exit":0,"first_error":null,"log":null}')");
    const std::string script = dir.write("job.txt", "LOG\nRX_UNIT_DATA\n");
    const std::string link = dir.file("by-path-slot1");
    // The link leads to /dev/null, so the journal can show the name given and the device behind it
    // as two different values.
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    // No condition is given, so SIGINT only fills its place and is not sent. TRELVO_JOURNAL is set
    // for the gang itself, to see that it is not handed on to the runs.
    const Ran ran = runGang({"-j", "1", "--serial", "1000", "--serial-at", "0x1800", "--journal",
                             dir.file("units.jsonl"), "--events", dir.file("gang.events"), script,
                             "/dev/ttyA", "/dev/ttyBAD", link},
                            trelvo, nullptr, SIGINT, {"TRELVO_JOURNAL=" + dir.file("own.jsonl")});
    EXPECT_EQ(ran.status, 1) << ran.output;
    // The failed unit's number went to the next one.
    EXPECT_TRUE(std::regex_search(ran.output,
                                  std::regex("\nDevice         Result      Serial   Time  Error\n"
                                             "ttyA           programmed    1000  \\d\\.\\d s\n"
                                             "ttyBAD         failed        1001  \\d\\.\\d s  "
                                             "Flash write check failed!\n"
                                             "by-path-slot1  programmed    1001  \\d\\.\\d s\n"
                                             "2 of 3 programmed\n$")))
        << ran.output;
    EXPECT_NE(ran.output.find("ttyA: programmed ("), std::string::npos);
    EXPECT_NE(ran.output.find(", serial 1000\n"), std::string::npos) << ran.output;
    // Beside the script, named after it; what was committed is kept for the next gang.
    EXPECT_EQ(SerialStore::open(dir.file("job.serial"), 1000, 0xFFFFFFFF)->committed(),
              std::vector<std::uint64_t>({1000, 1001}));

    struct Unit {
        std::string device, resolved, result;
        std::uint64_t serial;
        std::string unitData;  // le32 at 0x1800
        nlohmann::json firstError, errorClass;
    };
    // le32 puts the low byte first: 1000 is 0x3E8 and becomes e8030000, 1001 becomes e9030000. No
    // format is given on the command line, so this also pins the default.
    const Unit units[] = {
        {"/dev/ttyA", "/dev/ttyA", "programmed", 1000, "0x1800:e8030000", nullptr, nullptr},
        {"/dev/ttyBAD", "/dev/ttyBAD", "failed", 1001, "0x1800:e9030000",
         "Flash write check failed!", "verify"},
        {link, "/dev/null", "programmed", 1001, "0x1800:e9030000", nullptr, nullptr},
    };
    const auto lines = jsonLines(dir.read("units.jsonl"));
    ASSERT_EQ(lines.size(), std::size(units)) << dir.read("units.jsonl");
    const auto events = jsonLines(dir.read("gang.events"));
    // gethostname may leave out the end mark when it cuts a long name; the last byte is kept from
    // it and stays zero.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    for (size_t i = 0; i < std::size(units); ++i) {
        const Unit& u = units[i];
        const auto& line = lines[i];
        SCOPED_TRACE(line.dump());
        EXPECT_TRUE(std::regex_match(line["time"].get<std::string>(),
                                     std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")));
        EXPECT_EQ(line["station"], host);
        EXPECT_EQ(line["device"], u.device);
        EXPECT_EQ(line["resolved"], u.resolved);
        EXPECT_EQ(line["script"], script);
        // The image event also had a format and a size; the journal keeps only the file and its
        // checksum.
        EXPECT_EQ(line["images"], nlohmann::json::parse(R"([{"file":"img.hex","sha256":"ab12"}])"));
        EXPECT_EQ(line["unit_data"], u.unitData);
        EXPECT_EQ(line["serial"], u.serial);
        EXPECT_EQ(line["result"], u.result);
        EXPECT_EQ(line["first_error"], u.firstError);
        EXPECT_EQ(line["class"], u.errorClass);
        EXPECT_TRUE(line["seconds"].is_number());
        EXPECT_TRUE(line["log"].is_null());
        ASSERT_TRUE(line["out"].is_string());
        // The run had its unit data, and no journal of its own beside the gang's.
        EXPECT_EQ(readFile(line["out"].get<std::string>()), "unit=" + u.unitData + " journal=\n");
        // With one job at a time the events come in the order of the devices, so the same index
        // serves both lists; the gang's own line comes after them.
        EXPECT_EQ(events[i]["device"], u.device);
        EXPECT_EQ(events[i]["serial"], u.serial);
    }
    // The gang must write to the file from --journal alone and leave the one from its environment
    // unmade.
    EXPECT_FALSE(access(dir.file("own.jsonl").c_str(), F_OK) == 0);
}

TEST(GangBinary, ALoopSlotRunsOnceForEveryBoardPlacedOnIt) {
    // The fake counts its runs in a file, because each run is a new shell. The first finds no
    // file, takes 0 and becomes unit 1; the run that gets 2 is the one that fails.
    GangScratch dir;
    // The second unit fails; each tells its unit data; the good ones name a log.
    const std::string trelvo = fakeTrelvo(
        dir, "n=$(cat '" + dir.file("count") + "' 2>/dev/null || echo 0); n=$((n+1)); " +
                 "echo $n > '" + dir.file("count") + "'; echo \"unit $n $TRELVO_UNIT_DATA\"; " +
                 "if [ $n = 2 ]; then failed 'no answer' link; exit 1; fi; " +
                 R"(ev '{"event":"run_begin","v":1}'; )" +
                 R"(ev "{\"event\":\"run_end\",\"result\":\"ok\",\"exit\":0,\"log\":\")" +
                 dir.file("unit") + R"($n.log\"}")");
    const std::string script = dir.write("job.txt", "LOG\nRX_UNIT_DATA\n");
    // Takes number 0001 beforehand: the gang has to go on from 0002 and leave this file as it is.
    dir.write("job_slotA-0001.out", "from an earlier gang\n");
    const std::string board = dir.file("slotA");  // there while a board is on the fixture
    support::Process::Options options =
        gangOptions({"--loop", "--serial", "1", "--serial-at", "0x2000", "--serial-format", "be16",
                     "--journal", dir.file("units.jsonl"), script, board},
                    trelvo);
    support::Process gang(std::move(options));
    const std::string& output = gang.out();
    // Counts how often `text` stands in all output so far. The third unit ends with the same words
    // as the first, so waiting for it means waiting for the second occurrence.
    const auto until = [&](const std::string& text, size_t times) {
        return gang.readUntil(
            [&] {
                size_t found = 0;
                for (size_t at = 0; (at = output.find(text, at)) != std::string::npos; ++at)
                    ++found;
                return found >= times;
            },
            std::chrono::seconds(RUN_TIMEOUT_SECONDS));
    };
    // Time enough for a run to start wrongly on the empty slot; without the pause the check below
    // would prove little.
    usleep(500000);
    EXPECT_EQ(output.find("started"), std::string::npos) << "no board, no run";
    const char* const ends[] = {"slotA: programmed", "slotA: failed", "slotA: programmed"};
    const size_t times[] = {1, 1, 2};
    for (size_t unit = 0; unit < 3; ++unit) {
        SCOPED_TRACE(unit);
        dir.write("slotA", "");
        ASSERT_EQ(until(ends[unit], times[unit]), support::Process::ReadEnd::Enough) << output;
        // The board stays in place after its run, so a gang that ran it twice would show a further
        // output here. The expected count is the earlier gang's file plus one for each unit so
        // far: 2 for the first, 4 for the third.
        usleep(500000);
        EXPECT_EQ(dir.list("job_slotA-", ".out").size(), unit + 2) << "one run per board";
        // The slot must be seen empty before the next file is written, or the next board would
        // pass for the one already done.
        unlink(board.c_str());
        usleep(1000000);  // the gang sees the board taken off
    }
    // A loop has no last unit, so it is ended by a signal, and its status is 130 even with an
    // empty slot.
    gang.signal(SIGINT);
    gang.readToEnd(std::chrono::seconds(RUN_TIMEOUT_SECONDS));
    const auto ended = gang.wait(std::chrono::seconds(RUN_TIMEOUT_SECONDS));
    ASSERT_TRUE(ended && ended->exited());
    EXPECT_EQ(ended->code, 130);
    EXPECT_NE(output.find("\nDevice  Programmed  Failed  Stopped\n"
                          "slotA            2       1        0\n"
                          "2 programmed, 1 failed, 0 stopped\n"),
              std::string::npos)
        << output;
    // Numbered outputs after the one already there; the failed unit's number went to the next.
    EXPECT_EQ(dir.list("job_slotA-", ".out"),
              std::vector<std::string>({"job_slotA-0001.out", "job_slotA-0002.out",
                                        "job_slotA-0003.out", "job_slotA-0004.out"}));
    EXPECT_EQ(dir.read("job_slotA-0001.out"), "from an earlier gang\n");
    // be16 puts the high byte first, so number 1 reads 0001.
    EXPECT_EQ(dir.read("job_slotA-0002.out"), "unit 1 0x2000:0001\n");
    EXPECT_EQ(dir.read("job_slotA-0003.out"), "unit 2 0x2000:0002\n");
    EXPECT_EQ(dir.read("job_slotA-0004.out"), "unit 3 0x2000:0002\n");
    const auto lines = jsonLines(dir.read("units.jsonl"));
    ASSERT_EQ(lines.size(), 3u) << dir.read("units.jsonl");
    const char* const results[] = {"programmed", "failed", "programmed"};
    const unsigned serials[] = {1, 2, 2};
    // Line i goes with output i + 2, because the earlier gang holds 0001, but with log i + 1,
    // which comes from the fake's own count. The last unit thus pairs job_slotA-0004.out with
    // unit3.log.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i]["result"], results[i]) << lines[i];
        EXPECT_EQ(lines[i]["serial"], serials[i]) << lines[i];
        // The outputs keep their numbers; the journal pairs each with its log.
        EXPECT_EQ(lines[i]["out"], dir.file("job_slotA-000" + std::to_string(i + 2) + ".out"));
        EXPECT_EQ(lines[i]["log"],
                  i == 1 ? nlohmann::json(nullptr)
                         : nlohmann::json(dir.file("unit" + std::to_string(i + 1) + ".log")));
    }
}

// The loop's table counts the units stopped while they ran, and a slot that never had a board
// is told as not started, as its row of the view says.
TEST(GangBinary, ALoopsTableCountsStoppedUnitsAndSlotsThatNeverStarted) {
    GangScratch dir;
    const std::string trelvo =
        fakeTrelvo(dir, "trap 'exit 143' TERM; echo running; while :; do sleep 0.05; done");
    const std::string script = dir.write("job.txt", "LOG\n");
    dir.write("slotA", "");  // a board on the first slot; none on the second
    // Only slotA is waited for: slotB has no board, so no output of it will come.
    const auto running = [&dir](const std::string&) {
        const auto outs = dir.list("job_slotA-", ".out");
        return outs.size() == 1 && dir.read(outs[0]) == "running\n";
    };
    const Ran ran =
        runGang({"--loop", script, dir.file("slotA"), dir.file("slotB")}, trelvo, running, SIGINT);
    EXPECT_EQ(ran.status, 130) << ran.output;
    // The empty slot does not count in the totals: one stopped, not two. A gang without --loop
    // counts a device it never started among the stopped, as the stop test above expects.
    EXPECT_NE(ran.output.find("\nDevice  Programmed  Failed  Stopped\n"
                              "slotA            0       0        1\n"
                              "slotB            0       0        0  stopped not started\n"
                              "0 programmed, 0 failed, 1 stopped\n"),
              std::string::npos)
        << ran.output;
}

// The fake writes no events at all and exits when told to stop. Its number must come out of this
// neither committed nor void, unlike that of a run which dies by itself after run_begin.
TEST(GangBinary, AStoppedUnitFreesItsNumberAndIsJournaledAsStopped) {
    GangScratch dir;
    const std::string trelvo =
        fakeTrelvo(dir, "trap 'exit 143' TERM; echo running; while :; do sleep 0.05; done");
    const std::string script = dir.write("job.txt", "RX_UNIT_DATA\n");
    const auto running = [&dir](const std::string&) {
        const auto outs = dir.list("job_ttyA_", ".out");
        return outs.size() == 1 && dir.read(outs[0]) == "running\n";
    };
    const Ran ran = runGang({"--serial", "9", "--serial-at", "0x1800", "--journal",
                             dir.file("units.jsonl"), script, "/dev/ttyA"},
                            trelvo, running, SIGTERM);
    // 128 + SIGTERM (15).
    EXPECT_EQ(ran.status, 143) << ran.output;
    const auto lines = jsonLines(dir.read("units.jsonl"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["result"], "stopped");
    EXPECT_EQ(lines[0]["serial"], 9);
    EXPECT_TRUE(lines[0]["first_error"].is_null());
    const auto store = SerialStore::open(dir.file("job.serial"), 9, 100);
    EXPECT_TRUE(store->committed().empty());
    // A committed or void number would be passed over here, so getting 9 again shows that it is
    // free.
    EXPECT_EQ(store->reserve(), 9u) << "the next unit takes it";
}

TEST(GangBinary, WithoutSerialNumbersTheRunsUnitDataIsLeftAlone) {
    GangScratch dir;
    const std::string trelvo = fakeTrelvo(dir, "echo \"unit=$TRELVO_UNIT_DATA\"; ok");
    const std::string script = dir.write("job.txt", "LOG\nRX_UNIT_DATA\n");
    // The unit data is set by the caller, not by the gang, and has to reach the run unchanged.
    const Ran ran = runGang({"--events", dir.file("gang.events"), script, "/dev/ttyA"}, trelvo,
                            nullptr, SIGINT, {"TRELVO_UNIT_DATA=0x1000:01"});
    EXPECT_EQ(ran.status, 0) << ran.output;
    const auto events = jsonLines(dir.read("gang.events"));
    ASSERT_FALSE(events.empty());
    // The field must be absent, not null: events of a gang without numbers do not mention them.
    EXPECT_FALSE(events[0].contains("serial")) << events[0];
    EXPECT_EQ(readFile(events[0]["out"].get<std::string>()), "unit=0x1000:01\n");
    EXPECT_EQ(access(dir.file("job.serial").c_str(), F_OK), -1) << "no store without --serial";
}

TEST(GangBinary, SerialNumbersNeedAScriptThatWritesThem) {
    GangScratch dir;
    const std::string trelvo = fakeTrelvo(dir, "echo ran; ok");
    struct Case {
        std::string script;  // its text
        int status;
    };
    // A commented-out command and a longer word that begins with it do not count, so the first
    // script is refused. Small letters, leading blanks, a CRLF ending and a last line without a
    // newline are all accepted.
    const Case cases[] = {
        {"LOG\nRX_DATA_BLOCK a.hex\n// RX_UNIT_DATA\nRX_UNIT_DATAX\n", 2},
        {"LOG\n  rx_unit_data\r\n", 0},
        {"RX_UNIT_DATA", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const std::string script = dir.write("job.txt", c.script);
        const Ran ran =
            runGang({"--serial", "1", "--serial-at", "0x1800", script, "/dev/ttyA"}, trelvo);
        EXPECT_EQ(ran.status, c.status) << ran.output;
        const bool refused = ran.output.find(
                                 "[ERROR_MESSAGE]--serial needs a script with an "
                                 "RX_UNIT_DATA line; " +
                                 script + " has none") != std::string::npos;
        // Ties the message to the status, so that a gang ending with 2 for some other reason does
        // not pass.
        EXPECT_EQ(refused, c.status == 2) << ran.output;
        // The next case asks for number 1 again and must not meet a store in which it is already
        // used.
        unlink(dir.file("job.serial").c_str());
    }
}

TEST(GangBinary, AStoreThatCannotBeUsedStopsTheGangBeforeAnyRun) {
    GangScratch dir;
    const std::string script = dir.write("job.txt", "LOG\nRX_UNIT_DATA\n");
    // The store must be refused, not replaced by an empty one: starting over could hand out
    // numbers that units already hold.
    dir.write("job.serial", "garbage\n");
    const Ran ran = runGang({"--serial", "1", "--serial-at", "0x1800", script, "/dev/ttyA"},
                            fakeTrelvo(dir, "echo ran; ok"));
    EXPECT_EQ(ran.status, 2);
    EXPECT_NE(ran.output.find("[ERROR_MESSAGE]The serial store " + dir.file("job.serial") +
                              " cannot be read: line 1 is not one of its own"),
              std::string::npos)
        << ran.output;
    // No suffix is given, so a leftover of any kind from a run would be found, not only an output
    // file.
    EXPECT_TRUE(dir.list("job_ttyA").empty()) << "no run started";
}

}  // namespace
