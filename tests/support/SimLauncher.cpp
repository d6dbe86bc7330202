#include "support/SimLauncher.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace support {

namespace {

constexpr int SIM_READY_TIMEOUT_MS = 10000;
constexpr int SIM_STOP_TIMEOUT_MS =
    10000;  // a clean stop takes milliseconds; beyond this it is killed
constexpr int STOP_POLL_MS = 5;

}  // namespace

std::string uniqueName(const std::string& stem) {
    static std::atomic<int> counter{0};
    return stem + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

std::vector<std::string> hidStandInEnvironment(const std::string& socket) {
    std::string asan = "verify_asan_link_order=0";
    if (const char* own = std::getenv("ASAN_OPTIONS"); own != nullptr && *own != '\0') {
        asan += std::string(":") + own;
    }
    return {std::string("LD_PRELOAD=") + TRELVO_HIDSIM_LIB, "TRELVO_HIDSIM_SOCKET=" + socket,
            "ASAN_OPTIONS=" + asan};
}

SimLauncher::SimLauncher(const std::string& family, std::vector<std::string> extraArgs,
                         SimLink linkKind)
    : kind(linkKind) {
    linkPath = kind == SimLink::Usb ? "/tmp/" + uniqueName("trelvo-hidsim-") + ".sock"
                                    : "/dev/" + uniqueName("ttySIM");
    recordFile = "/tmp/" + uniqueName("trelvo-sim-record-") + ".txt";
    std::vector<std::string> args{
        TRELVO_SIM_BIN, "--family", family,    kind == SimLink::Usb ? "--usb" : "--link",
        linkPath,       "--record", recordFile};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        throw std::runtime_error("fork failed");
    }

    std::string seen;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(SIM_READY_TIMEOUT_MS);
    while (seen.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[256];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<size_t>(n));
        }
    }
    close(out[0]);  // the simulator prints nothing more that we need
    if (seen.find("ready on " + linkPath) == std::string::npos) {
        stop();  // no destructor runs for a half-built object
        unlink(recordFile.c_str());
        throw std::runtime_error("trelvo-sim did not get ready: " + seen);
    }
}

SimLauncher::~SimLauncher() {
    stop();
    unlink(recordFile.c_str());
}

std::vector<std::string> SimLauncher::hidEnvironment() const {
    return hidStandInEnvironment(linkPath);
}

int SimLauncher::stop() {
    if (pid <= 0) return exitStatus;
    kill(pid, SIGTERM);
    int status = 0;
    pid_t reaped = 0;
    for (int waited = 0;
         (reaped = waitpid(pid, &status, WNOHANG)) == 0 && waited < SIM_STOP_TIMEOUT_MS;
         waited += STOP_POLL_MS) {
        std::this_thread::sleep_for(std::chrono::milliseconds(STOP_POLL_MS));
    }
    if (reaped == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        exitStatus = -1;
    } else {
        exitStatus = reaped == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid = -1;
    return exitStatus;
}

std::vector<std::string> SimLauncher::record() const {
    std::vector<std::string> lines;
    std::ifstream in(recordFile);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace support
