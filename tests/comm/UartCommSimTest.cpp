// The serial transport against the simulated target: a peer written apart from it,
// so both sides' reading of the frame must agree.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "comm/SeamUartComm.h"
#include "util/Util.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int SIM_READY_TIMEOUT_MS = 10000;

// Runs trelvo-sim on a link in a fresh directory until destroyed.
class SimTarget {
public:
    explicit SimTarget(std::vector<std::string> extra) {
        char dirTemplate[] = "/tmp/trelvo-uart-sim-XXXXXX";
        if (mkdtemp(dirTemplate) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir = dirTemplate;
        link = dir + "/ttySIM";
        std::vector<std::string> args{TRELVO_SIM_BIN, "--link", link};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);

        int out[2];
        if (pipe(out) != 0) {
            ::rmdir(dir.c_str());
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const int spawned = posix_spawn(&pid, TRELVO_SIM_BIN, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        readFd = out[0];
        try {
            if (spawned != 0) {
                pid = -1;
                throw std::runtime_error("trelvo-sim did not start");
            }
            waitForReady();
        } catch (...) {
            stop();  // no destructor runs for a half-built object
            throw;
        }
    }
    ~SimTarget() { stop(); }
    SimTarget(const SimTarget&) = delete;
    SimTarget& operator=(const SimTarget&) = delete;

    const std::string& path() const { return link; }

private:
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (readFd >= 0) {
            ::close(readFd);
        }
        ::unlink(link.c_str());
        ::rmdir(dir.c_str());
        pid = -1;
        readFd = -1;
    }

    void waitForReady() {
        std::string seen;
        while (seen.find("ready on") == std::string::npos || seen.back() != '\n') {
            pollfd ready{readFd, POLLIN, 0};
            if (::poll(&ready, 1, SIM_READY_TIMEOUT_MS) <= 0) {
                throw std::runtime_error("trelvo-sim not ready: " + seen);
            }
            char chunk[256];
            const ssize_t got = ::read(readFd, chunk, sizeof chunk);
            if (got <= 0) {
                throw std::runtime_error("trelvo-sim ended: " + seen);
            }
            seen.append(chunk, static_cast<size_t>(got));
        }
    }

    std::string dir;
    std::string link;
    pid_t pid = -1;
    int readFd = -1;
};

void expectCleanExchange(UartComm& comm, uint8_t command, uint32_t dataBytes) {
    comm.resetIdxAcc();
    Bytes packet{command};
    comm.transmitBuffer(&packet);
    comm.receiveBuffer(1);
    EXPECT_EQ(comm.retAck(), 0x00);
    EXPECT_EQ(comm.retBytesRead(), dataBytes);
    EXPECT_EQ((*comm.retPtrRxBuffer())[0], 0x80);
    comm.processResponse(comm.retAck(), comm.retPtrRxBuffer());
    EXPECT_EQ(comm.retErrorAck(), 0);
    EXPECT_EQ(comm.retErrorStatus(), 0);
    EXPECT_EQ(comm.retErrorStatusMessage(), "");
}

TEST(UartCommSim, ThirtyTwoBitTargetStartsAndAnswers) {
    SimTarget sim({"--family", "32"});
    Util util;
    ModeParams mode;
    mode.family = Family::R7xx;
    mode.protocol = Protocol::Uart;
    mode.baudRate = 9600;
    mode.comPort = sim.path();
    SeamUartComm comm(&mode, &util);
    ::testing::internal::CaptureStdout();
    try {
        comm.init(&mode);
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Initialization of BSL T32 succeed!\n");
    expectCleanExchange(comm, 0x19, 10);  // TX_BSL_VERSION: five 16-bit values
    expectCleanExchange(comm, 0x15, 1);   // MASS_ERASE: one status byte
}

TEST(UartCommSim, FaultyAnswersDoNotSpoilTheNextExchange) {
    // Frame 1 answered with a wrong first byte, frame 3 with a wrong checksum.
    SimTarget sim({"--family", "16", "--fault", "frame=1:garbage", "--fault", "frame=3:badcrc"});
    Util util;
    ModeParams mode;
    mode.family = Family::Flash;
    mode.protocol = Protocol::Uart;
    mode.baudRate = 9600;
    mode.comPort = sim.path();
    SeamUartComm comm(&mode, &util);
    comm.init(&mode);

    const std::vector<std::string> faults{"[ERROR_MESSAGE]No answer from the target!", "",
                                          "[ERROR_MESSAGE]Checksum of the answer from the target is incorrect!",
                                          ""};
    for (size_t frame = 0; frame < faults.size(); ++frame) {
        SCOPED_TRACE(frame + 1);
        if (faults[frame].empty()) {
            expectCleanExchange(comm, 0x19, 4);  // TX_BSL_VERSION: four bytes
            continue;
        }
        comm.resetIdxAcc();
        Bytes packet{0x19};
        comm.transmitBuffer(&packet);
        comm.receiveBuffer(1);
        comm.processResponse(comm.retAck(), comm.retPtrRxBuffer());
        EXPECT_EQ(comm.retErrorStatus(), 1);
        EXPECT_EQ(comm.retErrorStatusMessage(), faults[frame]);
    }
}

}  // namespace
