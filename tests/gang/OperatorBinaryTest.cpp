// trelvo-gang --http as a user starts it: refusals before anything runs, and where the page
// and its token are. A shell script given through TRELVO_BIN plays trelvo and leaves a mark.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "GangScratch.h"
#include "util/UniqueFd.h"
#include "support/Process.h"

namespace {

// Passed separately to readToEnd and to wait in runGang, so it limits each of them and not the run
// as a whole.
constexpr auto WAIT = std::chrono::seconds(60);

// What one run left behind: stdout and stderr merged in output, and a status that stays -1 unless
// the process exited by itself.
struct Ran {
    std::string output;
    int status = -1;
};

Ran runGang(const GangScratch& dir, const std::vector<std::string>& args) {
    // The script leaves a file "ran" beside itself, which is in dir, so a test learns from
    // dir.list("ran") whether trelvo was started. It also appends one complete run, a begin and an
    // ok end with exit 0, to the file named by TRELVO_EVENTS; printf repeats its format for each
    // argument, giving two lines.
    const std::string trelvo = dir.write(
        "fake-trelvo",
        "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n"
        "printf '%s\\n' '{\"event\":\"run_begin\",\"t\":0,\"v\":1}' "
        "'{\"event\":\"run_end\",\"t\":1,\"result\":\"ok\",\"exit\":0,\"first_error\":null,"
        "\"log\":null}' >> \"$TRELVO_EVENTS\"\n");
    chmod(trelvo.c_str(), 0755);
    support::Process::Options options;
    options.command = {TRELVO_GANG_BIN};
    options.command.insert(options.command.end(), args.begin(), args.end());
    options.environment = {"TRELVO_BIN=" + trelvo};
    options.out = support::Process::Sink::pipe();
    // Errors go into the same pipe as normal output, so a refusal and the page's address can be
    // looked for in one string.
    options.err = support::Process::Sink::out();
    support::Process gang(options);
    Ran ran;
    // The pipe is read before the wait; a child blocked on a full pipe would otherwise never end.
    gang.readToEnd(WAIT);
    ran.output = gang.out();
    const auto ended = gang.wait(WAIT);
    // A process killed by a signal, or not ended in time, gives -1, which neither test accepts as
    // its expected 2 or 0.
    ran.status = ended && ended->exited() ? ended->code : -1;
    return ran;
}

// A listening socket on a free loopback port, held for the test.
UniqueFd listenSomewhere(unsigned short& port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads this as the buffer's size and overwrites it with the size used. The port
    // in at is zero until then, which makes bind choose a free one.
    socklen_t size = sizeof at;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(fd.get(), 1), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &size), 0);
    port = ntohs(at.sin_port);
    return fd;
}

TEST(OperatorBinary, RefusalsComeBeforeAnythingRuns) {
    GangScratch dir;
    const std::string script = dir.write("job.txt", "MODE 2xx UART 115200 /dev/ttyX\n");
    const std::string device = dir.write("slot", "");
    unsigned short port = 0;
    // Has to live until the loop ends: closing the socket would free the port, and the first case
    // would no longer be refused.
    const UniqueFd taken = listenSomewhere(port);
    const std::string open = dir.write("open-token", "s3cret\n");
    chmod(open.c_str(), 0644);
    const std::string where = "127.0.0.1:" + std::to_string(port);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--http", where, script, device},
         "[ERROR_MESSAGE]Cannot serve the operator page on " + where + ": Address already in use"},
        {{"--http", "0.0.0.0:0", script, device},
         "[ERROR_MESSAGE]--http on 0.0.0.0, which other hosts can reach, needs --http-token FILE"},
        {{"--http", ":0", "--http-token", open, script, device},
         "[ERROR_MESSAGE]The page's token file " + open +
             " can be read by others; allow only its owner (chmod 600)"},
        {{"--http", ":0", "--http-token", dir.file("none"), script, device},
         "[ERROR_MESSAGE]The page's token file " + dir.file("none") +
             " cannot be opened: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Ran ran = runGang(dir, c.args);
        EXPECT_EQ(ran.status, 2);
        EXPECT_NE(ran.output.find(c.message), std::string::npos) << ran.output;
        EXPECT_EQ(ran.output.find("Operator page:"), std::string::npos) << ran.output;
        // The directory is shared by the cases, so a mark left by an earlier one would fail the
        // later ones too.
        EXPECT_TRUE(dir.list("ran").empty()) << "nothing ran";
        EXPECT_TRUE(dir.list("job_", ".out").empty()) << "no run's output";
    }
}

TEST(OperatorBinary, TheConsoleSaysWhereThePageAndItsTokenAre) {
    GangScratch dir;
    const std::string script = dir.write("job.txt", "MODE 2xx UART 115200 /dev/ttyX\n");
    const Ran ran = runGang(dir, {"--http", "127.0.0.1:0", script, dir.write("slot", "")});
    EXPECT_EQ(ran.status, 0) << ran.output;
    const std::string start = "Operator page: http://127.0.0.1:";
    // rfind from position 0 matches only at the start, so the page's address must be the very
    // first thing printed.
    ASSERT_EQ(ran.output.rfind(start, 0), 0u) << ran.output;
    const std::string line = ran.output.substr(0, ran.output.find('\n'));
    EXPECT_NE(line.find("/ (its controls need the token in " + dir.file("job.http-token") + ")"),
              std::string::npos)
        << line;
    struct stat info {};
    ASSERT_EQ(stat(dir.file("job.http-token").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(ran.output.find(dir.read("job.http-token").substr(0, 64)), std::string::npos)
        << "the token itself is never shown";
    // The mark does appear in a run that is accepted, which gives its absence in the refusals test
    // a meaning.
    EXPECT_FALSE(dir.list("ran").empty());
}

}  // namespace
