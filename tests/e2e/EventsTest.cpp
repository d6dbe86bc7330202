// The run's event stream (TRELVO_EVENTS), read as a machine reads it: every event in order,
// field by field, for runs that pass, runs that fail in each class, command-line runs,
// interrupted runs and a FIFO reader; never a secret.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "e2e/ImageFiles.h"
#include "e2e/ScriptRun.h"
#include "support/Process.h"

using namespace e2e;
using Json = nlohmann::json;

namespace {

// Runs the program with TRELVO_EVENTS pointing at a file or FIFO and checks the JSON it writes
// there, one object a line. Most tests go through runWithEvents, which reads the stream back after
// the run; the interrupted and FIFO tests start the process themselves because they must act while
// it runs. expectWellFormed then checks what holds for every stream, and the test checks its own
// fields by picking events by name. A malformed line makes the JSON parser throw and a missing
// field makes at() throw, so either fails the test.
std::vector<Json> parseEvents(const std::string& text) {
    std::vector<Json> events;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        events.push_back(Json::parse(line));  // every line is one whole object
    }
    return events;
}

// The run's events, and its exit status.
struct EventRun {
    std::vector<Json> events;
    int exitStatus = -1;
    std::string output;
};

// The environment is taken by value so that the stream's path can be added to it. The stream has
// one fixed name in the folder, so a second run with the same TempDir writes to the same file and
// its result must be read as that run's alone.
EventRun runWithEvents(const TempDir& dir, const std::vector<std::string>& args,
                       std::vector<std::string> environment = {}) {
    environment.push_back("TRELVO_EVENTS=" + dir.file("events.jsonl"));
    const RunResult run = runTrelvo(args, "", 120, environment);
    return {parseEvents(dir.read("events.jsonl")), run.exitStatus, plain(run.output)};
}

// Keeps the stream's order, so the steps can be matched by position and back() is the latest event
// of that name.
std::vector<Json> named(const std::vector<Json>& events, const std::string& name) {
    std::vector<Json> found;
    for (const Json& e : events) {
        if (e.at("event") == name) found.push_back(e);
    }
    return found;
}

// Every event has its name and a time that never goes back; the run is framed by its begin and
// end, and each step's end follows its begin with the same index and command.
void expectWellFormed(const std::vector<Json>& events, int exitStatus) {
    // A failed ASSERT leaves only this helper, not the test that called it. Two is the least a
    // stream can hold: its begin and its end.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().at("event"), "run_begin");
    EXPECT_EQ(events.front().at("v"), 1);
    EXPECT_EQ(events.front().at("program"), "Trelvo 3.2.1");
    EXPECT_EQ(events.back().at("event"), "run_end");
    // The exit code written into the stream has to agree with the one the process really returned.
    EXPECT_EQ(events.back().at("exit"), exitStatus);
    double last = 0;
    // Points at the step that has begun and not yet ended, or is null between steps. Steps do not
    // nest, so one pointer is enough, and it stays valid because the vector is not changed here.
    const Json* open = nullptr;
    for (const Json& e : events) {
        ASSERT_TRUE(e.at("t").is_number());
        // Equal times are allowed; only a step back fails.
        EXPECT_GE(e.at("t").get<double>(), last);
        last = e.at("t").get<double>();
        if (e.at("event") == "step_begin") {
            EXPECT_EQ(open, nullptr) << "a step began inside another";
            open = &e;
        } else if (e.at("event") == "step_end") {
            ASSERT_NE(open, nullptr) << "a step ended that never began";
            EXPECT_EQ(e.at("index"), open->at("index"));
            EXPECT_EQ(e.at("command"), open->at("command"));
            open = nullptr;
        }
    }
}

}  // namespace

TEST(Events, AScriptThatPassesStepByStep) {
    TempDir dir;
    const Memory image = pattern(0x4400, 0x300, 3);
    dir.write("app.hex", makeHex(image));
    SimTarget sim("16");
    // Comment lines stand between the commands, so the indexes are the file's line numbers.
    const std::string script = "LOG\n" + modeLine(sim) +
                               "// unlock and erase\nRX_PASSWORD\nMASS_ERASE\n\n"
                               "RX_DATA_BLOCK app.hex\nTX_DATA_BLOCK 0x4400 0x300 d.txt\n";
    const EventRun run = runWithEvents(dir, {dir.write("s.txt", script)});
    expectWellFormed(run.events, run.exitStatus);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.events.front().at("mode"), "script");
    EXPECT_EQ(run.events.front().at("script"), dir.file("s.txt"));
    EXPECT_TRUE(run.events.front().at("device").is_null());

    struct Step {
        int index;
        const char* command;
    };
    const Step steps[] = {{1, "LOG"},        {2, "MODE"},          {4, "RX_PASSWORD"},
                          {5, "MASS_ERASE"}, {7, "RX_DATA_BLOCK"}, {8, "TX_DATA_BLOCK"}};
    const auto begins = named(run.events, "step_begin");
    const auto ends = named(run.events, "step_end");
    // The sizes are asserted before the loop because it indexes both vectors by the position in
    // steps.
    ASSERT_EQ(begins.size(), std::size(steps));
    ASSERT_EQ(ends.size(), std::size(steps));
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(steps[i].command);
        EXPECT_EQ(begins[i].at("index"), steps[i].index);
        EXPECT_EQ(begins[i].at("command"), steps[i].command);
        EXPECT_EQ(ends[i].at("ok"), true);
        EXPECT_TRUE(ends[i].at("error").is_null());
        EXPECT_TRUE(ends[i].at("class").is_null());
    }
    EXPECT_EQ(begins[4].at("text"), "RX_DATA_BLOCK app.hex");
    EXPECT_EQ(ends[4].at("bytes"), 0x300);
    EXPECT_EQ(ends[5].at("bytes"), 0x300);
    EXPECT_EQ(ends[5].at("file"), "d.txt");
    EXPECT_EQ(ends[5].at("complete"), true);

    // The image, named when it is opened, before its blocks go out.
    const auto images = named(run.events, "image");
    ASSERT_EQ(images.size(), 1u);
    // The script names app.hex relative to its own folder, and the event gives the full path. The
    // file of a read, checked above, is reported as the script wrote it.
    EXPECT_EQ(images[0].at("file"), dir.file("app.hex"));
    EXPECT_EQ(images[0].at("format"), "intel-hex");
    EXPECT_EQ(images[0].at("bytes"), 0x300);
    // The digest coreutils computes of the same file.
    FILE* sum = popen(("sha256sum " + dir.file("app.hex")).c_str(), "r");
    ASSERT_NE(sum, nullptr);
    // A SHA-256 digest is 64 hexadecimal digits; the last element stays zero and ends the string.
    char digest[65] = {};
    ASSERT_EQ(fread(digest, 1, 64, sum), 64u);
    pclose(sum);
    EXPECT_EQ(images[0].at("sha256"), std::string(digest));

    // Each transfer's progress ends at its total, within its own step.
    std::vector<Json> writes, reads;
    // Progress events carry the index of their step, so those of the write are told from the rest
    // by index 7.
    for (const Json& p : named(run.events, "progress")) {
        (p.at("index") == 7 ? writes : reads).push_back(p);
    }
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().at("done"), 0x300);
    EXPECT_EQ(writes.back().at("total"), 0x300);

    // The read's progress ends at its total, within its own step.
    const auto progress = named(run.events, "progress");
    // The read is the last step, so the last progress event of the whole run must be its own.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().at("index"), 8);
    EXPECT_EQ(progress.back().at("done"), 0x300);
    EXPECT_EQ(progress.back().at("total"), 0x300);

    const Json& end = run.events.back();
    EXPECT_EQ(end.at("result"), "ok");
    EXPECT_EQ(end.at("errors"), 0);
    EXPECT_TRUE(end.at("first_error").is_null());
    EXPECT_TRUE(end.at("class").is_null());
    // The log's name is made from the script's: s.txt leads to a file in the same folder that
    // begins with s_.
    EXPECT_NE(end.at("log").get<std::string>().find(dir.path() + "/s_"), std::string::npos);
}

TEST(Events, EachFailureClassIsNamedInTheStepAndTheRunEnd) {
    struct Case {
        const char* cls;
        std::vector<std::string> simArgs;
        std::string line;   // the failing line, after MODE
        const char* error;  // as the stream carries it
    };
    const Case cases[] = {
        {"link", {"--fault", "cmd=0x15:noack"}, "MASS_ERASE", "Unknown ACK value!"},
        {"access",
         {"--password",
          "0102030405060708090A0B0C0D0E0F10111213141516171819"
          "1A1B1C1D1E1F20"},
         "RX_PASSWORD",
         "BSL Password is error!"},
        {"verify",
         {},
         "CRC_CHECK 0x4400 0x10 0x1234",
         "CRC check does not match; given: 0x1234 calculated from BSL: 0x"},
        {"input",
         {},
         "RX_DATA_BLOCK missing.hex",
         "File is not available/accessed by other program..."},
        {"refused", {"--fault", "cmd=0x15:status=0x07"}, "MASS_ERASE", "Unknown Command!"},
        {"usage", {}, "CHANGE_BAUD_RATE 12345", "Baud rate input is invalid!"},
    };
    for (const Case& c : cases) {
        for (bool strict : {false, true}) {
            SCOPED_TRACE(std::string(c.cls) + (strict ? " strict" : ""));
            TempDir dir;
            SimTarget sim("16", c.simArgs);
            // Unlocked first, except where the unlocking is what fails.
            const bool unlock = std::string(c.cls) != "access";
            const EventRun run = runWithEvents(
                dir,
                {dir.write("s.txt",
                           modeLine(sim) + (unlock ? "RX_PASSWORD\n" : "") + c.line + "\n")},
                {strict ? "TRELVO_STRICT=1" : "TRELVO_STRICT=0"});
            expectWellFormed(run.events, run.exitStatus);
            EXPECT_EQ(run.exitStatus, 1) << run.output;
            const auto ends = named(run.events, "step_end");
            const bool checkedFirst =
                std::string(c.cls) == "input" || std::string(c.cls) == "usage";
            if (strict && checkedFirst) {
                // A strict run checks its lines and reads its files before the first step: what
                // that check finds is the run's input.
                EXPECT_TRUE(ends.empty()) << run.output;
                EXPECT_EQ(run.events.back().at("class"), "input");
                EXPECT_EQ(run.events.back().at("first_error"), c.error);
                continue;
            }
            ASSERT_EQ(ends.size(), unlock ? 3u : 2u) << run.output;
            const Json& failed = ends.back();
            EXPECT_EQ(failed.at("index"), unlock ? 3 : 2);
            EXPECT_EQ(failed.at("ok"), false);
            EXPECT_EQ(failed.at("class"), c.cls);
            EXPECT_EQ(failed.at("error").get<std::string>().rfind(c.error, 0), 0u)
                << failed.at("error");
            const Json& end = run.events.back();
            EXPECT_EQ(end.at("result"), "failed");
            EXPECT_EQ(end.at("class"), c.cls);
            EXPECT_EQ(end.at("first_error"), failed.at("error"));
            EXPECT_GE(end.at("errors").get<int>(), 1);
        }
    }
}

// run_end counts the error lines, one a failed line here, whatever their number.
TEST(Events, TheRunEndCountsItsErrorLines) {
    for (int failing : {2, 3}) {
        SCOPED_TRACE(failing);
        TempDir dir;
        SimTarget sim("16");
        std::string script = modeLine(sim) + "RX_PASSWORD\n";
        for (int i = 0; i < failing; ++i) script += "CRC_CHECK 0x4400 0x10 0x1234\n";
        const EventRun run = runWithEvents(dir, {dir.write("s.txt", script + "MASS_ERASE\n")});
        expectWellFormed(run.events, run.exitStatus);
        EXPECT_EQ(run.exitStatus, 1) << run.output;
        const Json& end = run.events.back();
        EXPECT_EQ(end.at("result"), "failed");
        EXPECT_EQ(end.at("errors"), failing) << run.output;
    }
}

// A read cut short keeps what arrived in its ".partial" file and counts it, also where a strict
// run ends at it.
TEST(Events, AReadCutShortKeepsItsPartialAndCountsItsBytesInBothModes) {
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict" : "default");
        TempDir dir;
        const Memory memory = pattern(0x4400, 0x300, 4);
        dir.write("memory.hex", makeHex(memory));
        // The third of three 256-byte requests is refused.
        SimTarget sim("16", {"--load", dir.file("memory.hex"), "--fault", "cmd=0x18#3:status=0x04"});
        const EventRun run = runWithEvents(
            dir,
            {dir.write("s.txt", modeLine(sim) + "RX_PASSWORD\nTX_DATA_BLOCK 0x4400 0x300 d.txt\n" +
                                    "MASS_ERASE\n")},
            {strict ? "TRELVO_STRICT=1" : "TRELVO_STRICT=0"});
        expectWellFormed(run.events, run.exitStatus);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_FALSE(dir.exists("d.txt"));
        EXPECT_EQ(parseTxt(dir.read("d.txt.partial")),
                  Memory(memory.begin(), memory.lower_bound(0x4600)));
        const auto ends = named(run.events, "step_end");
        ASSERT_GE(ends.size(), 3u) << run.output;
        const Json& read = ends[2];
        EXPECT_EQ(read.at("command"), "TX_DATA_BLOCK");
        EXPECT_EQ(read.at("ok"), false);
        EXPECT_EQ(read.at("bytes"), 512);
        EXPECT_EQ(read.at("complete"), false);
        // Default mode goes on after the error line; strict mode ends there.
        EXPECT_EQ(ends.size(), strict ? 3u : 4u);
    }
}

TEST(Events, ACommandLineRunHasItsStepsAndNoSecret) {
    TempDir dir;
    const Memory image = pattern(0x4400, 0x100, 5);
    dir.write("app.hex", makeHex(image));
    SimTarget sim("16");
    // Command-line names resolve against the current folder; the test comes back after.
    char* here = getcwd(nullptr, 0);
    // The current folder belongs to the whole process and is inherited by the child, which is how
    // the bare name app.hex is found. It must be restored before the next test. getcwd with a null
    // buffer allocates the path, hence the free.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const EventRun run =
        runWithEvents(dir, {"-g", "-n", "Fram", "-i", "[UART,115200," + sim.link() + "]", "-b",
                            "-w", "app.hex", "-v", "-l", "-p", "[2,5A,A5]", "-z", "[RESET]"});
    ASSERT_EQ(chdir(here), 0);
    free(here);
    expectWellFormed(run.events, run.exitStatus);
    EXPECT_EQ(run.events.front().at("mode"), "cli");
    const std::string args = run.events.front().at("args").dump();
    // The JTAG password is given on the command line, and the begin event carries the arguments,
    // so its bytes must be masked there.
    EXPECT_EQ(args.find("5A"), std::string::npos) << args;
    EXPECT_NE(args.find("********"), std::string::npos) << args;
    // In a command-line run an index need not belong to one step: the expected list holds 16
    // twice, for the two JTAG commands.
    std::vector<int> indexes;
    for (const Json& e : named(run.events, "step_end")) {
        EXPECT_EQ(e.at("ok"), true) << e.dump();
        indexes.push_back(e.at("index"));
    }
    // Connection, unlock, write, verification, the two JTAG commands, the exit's reset.
    EXPECT_EQ(indexes, (std::vector<int>{8, 9, 13, 15, 16, 16, 17}));
    EXPECT_EQ(run.events.back().at("result"), "ok");
    // The JTAG password's bytes never reach the stream.
    EXPECT_EQ(dir.read("events.jsonl").find("A5"), std::string::npos);

    // A command line the parser refuses runs nothing and is no success.
    const EventRun refused = runWithEvents(dir, {"-g", "--bogus"});
    // The refused run still writes a complete stream, with a begin and an end but no step between
    // them.
    expectWellFormed(refused.events, refused.exitStatus);
    EXPECT_TRUE(named(refused.events, "step_begin").empty());
    EXPECT_EQ(refused.events.back().at("result"), "failed");
    EXPECT_EQ(refused.events.back().at("class"), "usage");
}

TEST(Events, AnInterruptedRunEndsItsStreamAsInterrupted) {
    TempDir dir;
    SimTarget sim("16");
    const std::string events = dir.file("events.jsonl");
    support::Process::Options options;
    // The delay is in milliseconds, so the step lasts 20 seconds and leaves ample time for the
    // signal to arrive in the middle of it.
    options.command = {TRELVO_BIN, dir.write("s.txt", modeLine(sim) + "DELAY 20000\n")};
    options.environment = {"TRELVO_EVENTS=" + events};
    options.out = support::Process::Sink::null();
    support::Process trelvo(options);
    // Interrupted once the delay has begun.
    for (int i = 0; i < 200 && dir.read("events.jsonl").find("\"DELAY\"") == std::string::npos;
         ++i) {
        // The loop gives the delay up to 200 times 50 ms, 10 seconds, to appear in the stream.
        // Until the file exists it reads as empty, so polling can start at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    trelvo.signal(SIGINT);
    const auto status = trelvo.wait(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value());
    // 130 is the shell's form for an end by SIGINT: 128 plus signal number 2. The run_end event
    // must carry the same number.
    EXPECT_EQ(status->shellStatus(), 130);
    const auto stream = parseEvents(dir.read("events.jsonl"));
    expectWellFormed(stream, 130);
    EXPECT_EQ(stream.back().at("result"), "interrupted");
    const auto ends = named(stream, "step_end");
    ASSERT_FALSE(ends.empty());
    // The step that was cut short is still closed in the stream, as failed, and so keeps the
    // pairing of begin and end.
    EXPECT_EQ(ends.back().at("command"), "DELAY");
    EXPECT_EQ(ends.back().at("ok"), false);
}

TEST(Events, AFifoReaderSeesTheWholeStreamAndAMissingReaderEndsTheRunAtOnce) {
    TempDir dir;
    const std::string fifo = dir.file("events.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    SimTarget sim("16");
    const std::string script = dir.write("s.txt", modeLine(sim) + "MASS_ERASE\n");
    // Without a reader the run does not wait for one: it ends naming the path, nothing sent.
    const RunResult alone = runTrelvo({script}, "", 30, {"TRELVO_EVENTS=" + fifo});
    EXPECT_NE(plain(alone.output).find("TRELVO_EVENTS: " + fifo), std::string::npos)
        << alone.output;
    EXPECT_EQ(alone.exitStatus, 1);  // a run that could not do its work failed
    EXPECT_EQ(plain(alone.output).find("MASS_ERASE"), std::string::npos);

    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    support::Process::Options options;
    options.command = {TRELVO_BIN, script};
    options.environment = {"TRELVO_EVENTS=" + fifo};
    options.out = support::Process::Sink::null();
    support::Process trelvo(options);
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        char buffer[4096];
        const ssize_t n = read(reader, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 && text.find("run_end") != std::string::npos) {
            break;  // the writer closed its end
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    close(reader);
    const auto status = trelvo.wait(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    const auto stream = parseEvents(text);
    expectWellFormed(stream, status->shellStatus());
    EXPECT_EQ(named(stream, "step_end").size(), 2u);
    EXPECT_EQ(stream.back().at("result"), "ok");
}

TEST(Events, AStreamThatCannotBeWrittenIsNamedOnceAndAStrictRunStopsThere) {
    const std::string full = "\t[ERROR_MESSAGE]Writing the events /dev/full failed: No space left "
                             "on device!";
    for (bool cli : {false, true}) {
        for (bool strict : {false, true}) {
            SCOPED_TRACE(std::string(cli ? "command line" : "script") +
                         (strict ? ", strict" : ""));
            TempDir dir;
            SimTarget sim("16");
            std::vector<std::string> args = {dir.write("s.txt", modeLine(sim) + "MASS_ERASE\n")};
            if (cli) {
                args = {"-g", "-n", "Flash", "-i", "[UART,115200," + sim.link() + "]", "-e"};
            }
            std::vector<std::string> environment = {"TRELVO_EVENTS=/dev/full"};
            if (strict) environment.push_back("TRELVO_STRICT=1");
            const RunResult run = runTrelvo(args, "", 120, environment);
            EXPECT_EQ(run.exitStatus, 1);  // an error line, whatever the mode
            const auto out = toOutput(run);
            // Its first write fails already; the run says so once.
            EXPECT_EQ(countLine(out, full), 1) << out.text;
            sim.stop();
            if (strict) {
                // Nothing was touched: not a frame reached the target.
                for (const auto& r : sim.record()) EXPECT_NE(r.rfind("frame ", 0), 0u) << r;
                EXPECT_EQ(countLine(out, "\tMass Erase is successful!"), 0) << out.text;
            } else {
                EXPECT_EQ(countLine(out, "\tMass Erase is successful!"), 1) << out.text;
            }
        }
    }

    // A reader that goes away while a step runs: the step ends, and a strict run with it.
    TempDir dir;
    const std::string fifo = dir.file("events.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    SimTarget sim("16");
    const std::string script = dir.write("s.txt", modeLine(sim) + "DELAY 3000\nMASS_ERASE\n");
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    support::Process::Options options;
    options.command = {TRELVO_BIN, script};
    options.environment = {"TRELVO_EVENTS=" + fifo, "TRELVO_STRICT=1"};
    options.out = support::Process::Sink::pipe();
    support::Process trelvo(options);
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (text.find("\"command\":\"DELAY\"") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
        char buffer[4096];
        const ssize_t n = read(reader, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    close(reader);  // while the delay runs
    ASSERT_NE(text.find("\"command\":\"DELAY\""), std::string::npos) << text;
    trelvo.readToEnd(std::chrono::seconds(60));
    const auto status = trelvo.wait(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->shellStatus(), 1);
    const auto out = toOutput({trelvo.out(), status->shellStatus()});
    EXPECT_TRUE(linesInOrder(out, {"DELAY 3000", "\tDelay 3000 ms",
                                   "\t[ERROR_MESSAGE]Writing the events " + fifo +
                                       " failed: Broken pipe!"}))
        << out.text;
    EXPECT_EQ(countLine(out, "MASS_ERASE"), 0) << out.text;
}

// TRELVO_SETTLE_MS sets the two pauses that open a serial line. The MODE step holds them: 2 s
// of it by default, far less at 0; the run works the same on both families.
TEST(Events, TheConnectionsPausesTakeTrelvoSettleMs) {
    const Memory image = pattern(0x4400, 0x200, 5);
    struct Family {
        const char* sim;
        const char* word;
        const char* password;
        const char* write;
    };
    const Family families[] = {{"16", "2xx", "RX_PASSWORD", "RX_DATA_BLOCK"},
                               {"32", "R7xx", "RX_PASSWORD_32", "RX_DATA_BLOCK_32"}};
    for (const Family& family : families) {
        for (const bool shortened : {false, true}) {
            SCOPED_TRACE(std::string(family.word) + (shortened ? " TRELVO_SETTLE_MS=0" : ""));
            TempDir dir;
            dir.write("app.hex", makeHex(image));
            SimTarget sim(family.sim, {"--save", dir.file("saved.hex")});
            const std::string script = dir.write(
                "s.txt", modeLine(sim, family.word) + family.password + "\nMASS_ERASE\n" +
                             family.write + " app.hex\n");
            std::vector<std::string> environment;
            if (shortened) environment.push_back("TRELVO_SETTLE_MS=0");
            const EventRun run = runWithEvents(dir, {script}, environment);
            EXPECT_EQ(run.exitStatus, 0) << run.output;
            const auto ends = named(run.events, "step_end");
            ASSERT_EQ(ends.size(), 4u) << run.output;
            EXPECT_EQ(ends[0].at("command"), "MODE");
            for (const Json& end : ends) EXPECT_EQ(end.at("ok"), true) << end.dump();
            const double seconds = ends[0].at("seconds").get<double>();
            if (shortened) {
                EXPECT_LT(seconds, 1.0);  // the pauses alone would take 2 s
            } else {
                EXPECT_GE(seconds, 2.0);
            }
            sim.stop();
            EXPECT_TRUE(holdsExactly(parseHex(dir.read("saved.hex")), image));
        }
    }
}
