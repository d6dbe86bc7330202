#include "support/SimLauncher.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace support {

namespace {

constexpr int SIM_READY_TIMEOUT_MS = 10000;
constexpr int SIM_STOP_TIMEOUT_MS = 10000;  // a clean stop takes milliseconds; then it is killed

}  // namespace

std::string uniqueName(const std::string& stem) {
    static std::atomic<int> counter{0};
    // A test killed before its clean-up leaves its link behind, and a later test process may get
    // the same pid: a random part per process keeps the names apart.
    static const std::string run = [] {
        std::random_device source;
        return std::to_string(source() % 1000000);
    }();
    return stem + std::to_string(getpid()) + "_" + run + "_" + std::to_string(counter++);
}

std::vector<std::string> hidStandInEnvironment(const std::string& socket) {
    std::string asan = "verify_asan_link_order=0";
    if (const char* own = std::getenv("ASAN_OPTIONS"); own != nullptr && *own != '\0') {
        // The returned entry replaces the variable, so options already set are appended to keep
        // them in force.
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
    Process::Options launch;
    launch.command = std::move(args);
    launch.out = Process::Sink::pipe();
    process = std::make_unique<Process>(std::move(launch));

    const std::string ready =
        process->readLine(Process::Stream::Out, std::chrono::milliseconds(SIM_READY_TIMEOUT_MS));
    // readLine also returns, with whatever it has, when the program ends early or the time runs
    // out, so this one test covers those cases too.
    if (ready.find("ready on " + linkPath) == std::string::npos) {
        stop();  // no destructor runs for a half-built object
        unlink(recordFile.c_str());
        throw std::runtime_error("trelvo-sim did not get ready: " + ready);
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
    // After the first stop `process` is null, so the destructor's call does nothing more.
    if (!process) return exitStatus;
    const Process::Status ended =
        process->stop(SIGTERM, std::chrono::milliseconds(SIM_STOP_TIMEOUT_MS));
    exitStatus = ended.exited() ? ended.code : -1;
    process.reset();
    return exitStatus;
}

std::vector<std::string> SimLauncher::record() const {
    std::vector<std::string> lines;
    std::ifstream in(recordFile);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace support
