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
        std::string body;   // script lines after MODE; "" for the command-line case
        int plain;          // exit status without strict mode
        int strict;         // with TRELVO_STRICT=1
    };
    const Case cases[] = {
        {"good run", "", "RX_PASSWORD\nMASS_ERASE\nRX_DATA_BLOCK img.hex\nCRC_CHECK 0x4400 0x40\n",
         0, 0},
        {"error answer", "cmd=0x15:status=0x04", "RX_PASSWORD\nMASS_ERASE\nRX_DATA_BLOCK img.hex\n",
         0, 1},
        {"failed CRC match", "", "RX_PASSWORD\nCRC_CHECK 0x4400 0x40 0x1234\nMASS_ERASE\n", 0, 1},
        {"missing file", "", "RX_PASSWORD\nRX_DATA_BLOCK missing.hex\nMASS_ERASE\n", 0, 1},
    };
    for (const Case& c : cases) {
        for (bool strict : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (strict ? " strict" : ""));
            TempDir dir;
            dir.write("img.hex", makeHex(pattern(0x4400, 0x40, 1), 16));
            std::vector<std::string> extra;
            if (*c.fault) extra = {"--fault", c.fault};
            SimTarget sim("16", extra);
            ScopedEnv env("TRELVO_STRICT", strict ? "1" : nullptr);
            const auto run = runTrelvo({dir.write("s.txt", modeLine(sim) + c.body)});
            EXPECT_EQ(run.exitStatus, strict ? c.strict : c.plain) << plain(run.output);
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
    // A command line that cannot be parsed.
    TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EQ(runTrelvo({"--bogus"}).exitStatus, 0);
    ScopedEnv env("TRELVO_STRICT", "1");
    EXPECT_EQ(runTrelvo({"--bogus"}).exitStatus, 2);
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

TEST(Console, NoColorWritesNoEscapeAndColoursAreResetAtTheEnd) {
    TempDir dir;
    SimTarget sim("16");
    const std::string script = dir.write("s.txt", modeLine(sim) + "RX_PASSWORD\nMASS_ERASE\n");
    {
        ScopedEnv env("NO_COLOR", nullptr);
        const auto run = runTrelvo({script});
        EXPECT_NE(run.output.find("\x1b[1;32m"), std::string::npos);
        // The console's attributes are put back, so the terminal is not left white.
        EXPECT_EQ(run.output.substr(run.output.size() - 4), "\x1b[0m") << run.output;
    }
    ScopedEnv env("NO_COLOR", "1");
    const auto run = runTrelvo({script});
    EXPECT_EQ(run.output.find('\x1b'), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\tMass Erase is successful!"), std::string::npos) << run.output;
}

namespace {

// What a run of `script` draws on a terminal that is its standard error.
std::string drawnOnATerminal(const std::string& script) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty";
        return "";
    }
    std::string drawn;
    {
        const auto run = background({script}, slave);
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
