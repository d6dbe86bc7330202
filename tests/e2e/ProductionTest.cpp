// What a production station relies on: exit statuses in strict mode, interrupts that leave
// files whole, output without colour, and the progress line on a terminal only.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "e2e/ImageFiles.h"
#include "e2e/ScriptRun.h"
#include "support/Process.h"

using namespace e2e;

namespace {

// trelvo started in the background; standard error goes to `errFd` when given (a terminal),
// everything else nowhere.
std::unique_ptr<support::Process> background(const std::vector<std::string>& args, int errFd = -1) {
    support::Process::Options options;
    options.command = {TRELVO_BIN};
    options.command.insert(options.command.end(), args.begin(), args.end());
    options.out = support::Process::Sink::null();
    options.err =
        errFd >= 0 ? support::Process::Sink::descriptor(errFd) : support::Process::Sink::null();
    return std::make_unique<support::Process>(std::move(options));
}

// The status as a shell reports it, or -1 when it did not end within `seconds`.
int waitFor(support::Process& run, int seconds) {
    const auto ended = run.wait(std::chrono::seconds(seconds));
    return ended ? ended->shellStatus() : -1;
}

bool holdsErrorLine(const std::string& text) {
    return text.find("[ERROR_MESSAGE]") != std::string::npos ||
           text.find("[ACK_ERROR_MESSAGE]") != std::string::npos;
}

}  // namespace

TEST(Strict, ExitStatusTellsAFailedRunFromAGoodOne) {
    struct Case {
        const char* name;
        const char* fault;  // for the simulator, or empty
        std::string body;   // script lines after MODE
        int status;         // in either mode
    };
    const Case cases[] = {
        {"good run", "", "RX_PASSWORD\nMASS_ERASE\nRX_DATA_BLOCK img.hex\nCRC_CHECK 0x4400 0x40\n",
         0},
        {"error answer", "cmd=0x15:status=0x04", "RX_PASSWORD\nMASS_ERASE\nRX_DATA_BLOCK img.hex\n",
         1},
        {"failed CRC match", "", "RX_PASSWORD\nCRC_CHECK 0x4400 0x40 0x1234\nMASS_ERASE\n", 1},
        {"missing file", "", "RX_PASSWORD\nRX_DATA_BLOCK missing.hex\nMASS_ERASE\n", 1},
        {"wrong password", "", "RX_PASSWORD pw.txt\nMASS_ERASE\n", 1},
    };
    for (const Case& c : cases) {
        for (bool strict : {false, true}) {
          // A caller built around the old status of a default run asks for it back.
          for (bool exitZero : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (strict ? " strict" : "") +
                         (exitZero ? " TRELVO_EXIT_ZERO" : ""));
            TempDir dir;
            dir.write("img.hex", makeHex(pattern(0x4400, 0x40, 1), 16));
            std::string zeros;  // a password of 32 bytes the target does not take
            for (int i = 0; i < 32; ++i) zeros += "00 ";
            dir.write("pw.txt", "@ffe0\n" + zeros + "\nq\n");
            std::vector<std::string> extra;
            if (*c.fault) extra = {"--fault", c.fault};
            SimTarget sim("16", extra);
            ScopedEnv env("TRELVO_STRICT", strict ? "1" : nullptr);
            ScopedEnv zero("TRELVO_EXIT_ZERO", exitZero ? "1" : nullptr);
            const auto run = runTrelvo({dir.write("s.txt", modeLine(sim) + c.body)});
            EXPECT_EQ(run.exitStatus, exitZero && !strict ? 0 : c.status) << plain(run.output);
            sim.stop();
            // Strict mode sends nothing after the first error line.
            int after = 0;
            bool failed = false;
            for (const auto& r : sim.record()) {
                if (r.rfind("answer 80 02 00 3B 04", 0) == 0) failed = true;
                else if (failed && r.rfind("frame ", 0) == 0) ++after;
            }
            if (strict && std::string(c.name) == "error answer") {
                EXPECT_EQ(after, 0);
            }
            if (!strict && std::string(c.name) == "error answer") {
                EXPECT_GT(after, 0);  // the script goes on as it always did
            }
            if (strict && std::string(c.name) != "good run" &&
                std::string(c.name) != "missing file") {
                // The error line is the last thing said.
                const std::string text = plain(run.output);
                const auto last = text.rfind('\n', text.size() - 2);
                EXPECT_TRUE(holdsErrorLine(text.substr(last))) << text;
            }
          }
        }
    }
}

TEST(Strict, UsageErrorsExitTwoInEitherMode) {
    TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const std::string script = dir.write("s.txt", "// nothing\n");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> environment;
    } cases[] = {
        {{"--bogus"}, {}},                                  // a parser error
        {{script, "extra"}, {}},                            // a stray argument
        {{script}, {"TRELVO_STRICT=maybe"}},                // a TRELVO_* value not taken
        {{script}, {"TRELVO_EXIT_ZERO=sometimes"}},
        {{script}, {"TRELVO_COLOR=rainbow"}},
        {{script}, {"TRELVO_SETTLE_MS=soon"}},
        {{script}, {"TRELVO_SETTLE_MS=-1"}},
        {{script}, {"TRELVO_SETTLE_MS=60001"}},
        {{"--bogus"}, {"TRELVO_EXIT_ZERO=1"}},              // not turned into 0
    };
    for (const auto& c : cases) {
        for (const char* strict : {"0", "1"}) {
            SCOPED_TRACE(c.args.back() + (c.environment.empty() ? "" : " " + c.environment[0]) +
                         " strict=" + strict);
            std::vector<std::string> environment = {std::string("TRELVO_STRICT=") + strict};
            environment.insert(environment.end(), c.environment.begin(), c.environment.end());
            const auto run = runTrelvo(c.args, "", 180, environment);
            EXPECT_EQ(run.exitStatus, 2) << plain(run.output);
        }
    }
    EXPECT_EQ(runTrelvo({"--help"}).exitStatus, 0);
}

TEST(Interrupts, AnInterruptedReadLeavesTheEarlierDumpAndSaysSoInTheLog) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        TempDir dir;
        dir.write("d.txt", "@4400\n01 02\nq\n");
        // At 9600 with the line's timing a read of 0xFFFF bytes takes more than a minute.
        SimTarget sim("16", {"--line-timing"});
        const std::string script =
            dir.write("s.txt", "LOG\n" + modeLine(sim, "2xx", "9600") +
                                   "RX_PASSWORD\nTX_DATA_BLOCK 0x4400 0xFFFF d.txt\n");
        const auto run = background({script});
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // past MODE's pauses
        run->signal(sig);
        EXPECT_EQ(waitFor(*run, 10), 128 + sig);
        EXPECT_EQ(dir.read("d.txt"), "@4400\n01 02\nq\n");
        const auto logs = dir.list("s_");
        ASSERT_EQ(logs.size(), 1u);
        const std::string log = dir.read(logs[0]);
        const std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
        EXPECT_NE(log.find("\t[ERROR_MESSAGE]Interrupted by " + name +
                           " during: TX_DATA_BLOCK 0x4400 0xFFFF d.txt"),
                  std::string::npos)
            << log;
        for (const auto& f : dir.list()) EXPECT_EQ(f.find(".part"), std::string::npos) << f;
    }
}

namespace {

// What a run of `script` draws on a terminal that is its standard error (or, with `output`, its
// standard output).
std::string drawnOnATerminal(const std::string& script, bool output = false,
                             const std::vector<std::string>& environment = {}) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty";
        return "";
    }
    std::string drawn;
    {
        std::unique_ptr<support::Process> run;
        if (output) {
            support::Process::Options options;
            options.command = {TRELVO_BIN, script};
            options.environment = environment;
            options.out = support::Process::Sink::descriptor(slave);
            options.err = support::Process::Sink::null();
            run = std::make_unique<support::Process>(std::move(options));
        } else {
            run = background({script}, slave);
        }
        close(slave);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            char buf[512];
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                const ssize_t n = read(master, buf, sizeof buf);
                if (n <= 0) break;  // the program closed the terminal: it ended
                drawn.append(buf, static_cast<size_t>(n));
            }
            if (std::chrono::steady_clock::now() > until) break;
        }
        EXPECT_EQ(waitFor(*run, 10), 0);
    }
    close(master);
    return drawn;
}

}  // namespace

TEST(Console, ColourEscapesOnlyOnATerminalOrWhenAskedFor) {
    TempDir dir;
    SimTarget sim("16");
    const std::string script = dir.write("s.txt", modeLine(sim) + "RX_PASSWORD\nMASS_ERASE\n");
    struct Case {
        std::vector<std::string> environment;
        bool colour;
    } cases[] = {
        {{}, false},  // a pipe, as for tee or the gang's outputs
        {{"TRELVO_COLOR=always"}, true},
        {{"TRELVO_COLOR=auto"}, false},
        {{"TRELVO_COLOR=never"}, false},
        {{"NO_COLOR=1"}, false},
        {{"NO_COLOR=1", "TRELVO_COLOR=always"}, true},  // asked for by name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.environment.empty() ? "piped" : c.environment.back());
        const auto run = runTrelvo({script}, "", 180, c.environment);
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.output.find("\x1b[1;32m") != std::string::npos, c.colour) << run.output;
        if (c.colour) {
            // The console's attributes are put back, so the terminal is not left white.
            EXPECT_EQ(run.output.substr(run.output.size() - 4), "\x1b[0m") << run.output;
        } else {
            EXPECT_EQ(run.output.find('\x1b'), std::string::npos) << run.output;
        }
        EXPECT_NE(plain(run.output).find("\tMass Erase is successful!"), std::string::npos);
    }
    // Standard output a terminal: coloured, unless NO_COLOR or TRELVO_COLOR=never says not.
    EXPECT_NE(drawnOnATerminal(script, true).find("\x1b[1;32m\tMass Erase is successful!"),
              std::string::npos);
    for (const char* off : {"NO_COLOR=1", "TRELVO_COLOR=never"}) {
        SCOPED_TRACE(off);
        const std::string drawn = drawnOnATerminal(script, true, {off});
        EXPECT_NE(drawn.find("Mass Erase is successful!"), std::string::npos) << drawn;
        EXPECT_EQ(drawn.find('\x1b'), std::string::npos) << drawn;
    }
}

TEST(Console, ProgressLineOnATerminalOnly) {
    TempDir dir;
    SimTarget sim("16", {"--line-timing"});
    const std::string script =
        dir.write("s.txt", modeLine(sim) + "RX_PASSWORD\nTX_DATA_BLOCK 0x4400 0x3000 d.txt\n");
    // Standard error a pipe: no progress text anywhere.
    const auto piped = runTrelvo({script});
    EXPECT_EQ(piped.output.find("bytes  "), std::string::npos) << piped.output;
    EXPECT_EQ(piped.output.find('\r'), std::string::npos);

    // Standard error a terminal: the line is drawn there, and never into the log or stdout.
    const std::string drawn = drawnOnATerminal(script);
    EXPECT_NE(drawn.find("TX_DATA_BLOCK "), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("/12288 bytes  "), std::string::npos) << drawn;
    EXPECT_NE(drawn.find(" s left"), std::string::npos);
}

TEST(Console, TheWriteProgressCountsDataBytes) {
    TempDir dir;
    SimTarget sim("16", {"--line-timing"});
    dir.write("app.hex", makeHex(pattern(0x4400, 0x4000, 7)));  // 16 KB, about 45 KB of text
    const std::string script =
        dir.write("s.txt", modeLine(sim) + "RX_PASSWORD\nMASS_ERASE\nRX_DATA_BLOCK app.hex\n");
    const std::string drawn = drawnOnATerminal(script);
    // Of the image's 16384 data bytes, not of the file's characters.
    EXPECT_NE(drawn.find("/16384 bytes  "), std::string::npos) << drawn;
}
