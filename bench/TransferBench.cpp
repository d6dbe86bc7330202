// Transfer benchmark: runs trelvo against trelvo-sim and prints figures for the record.
// Nothing here asserts a figure; it only measures and prints.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/E2eHarness.h"
#include "e2e/ImageFiles.h"
#include "stream/ToolImages.h"
#include "support/Process.h"

using namespace e2e;

namespace {

constexpr uint32_t LINE_RATE = 115200;
constexpr double BITS_PER_BYTE = 10.0;     // start bit, 8 data bits, stop bit
constexpr uint32_t FRAME_OVERHEAD = 5;     // 0x80, two length bytes, two checksum bytes
constexpr int RUN_TIMEOUT_SECONDS = 1800;  // far beyond any run here; a hung one is killed

struct Run {
    std::string output;
    long peakKilobytes = 0;
};

// `environment`: NAME=value entries set over ours for trelvo; `wrapper` runs it (e.g. a counter);
// `meanwhile` runs while it does.
Run runWithRusage(const std::string& script, const std::vector<std::string>& environment = {},
                  const std::vector<std::string>& wrapper = {},
                  const std::function<void()>& meanwhile = {}) {
    support::Process::Options options;
    options.command = wrapper;
    options.command.push_back(TRELVO_BIN);
    options.command.push_back(script);
    options.environment = environment;
    options.out = support::Process::Sink::pipe();
    options.err = support::Process::Sink::out();
    support::Process trelvo(std::move(options));
    if (meanwhile) meanwhile();
    Run run;
    const bool timedOut = trelvo.readToEnd(std::chrono::seconds(RUN_TIMEOUT_SECONDS)) ==
                          support::Process::ReadEnd::TimedOut;
    if (timedOut) trelvo.signal(SIGKILL);
    run.output = trelvo.out();
    if (timedOut) run.output += "\n<killed: time-out>";
    const auto ended = trelvo.wait(std::chrono::seconds(RUN_TIMEOUT_SECONDS));
    run.peakKilobytes = ended ? ended->peakKilobytes : 0;
    return run;
}

double secondsOf(const std::string& output, const std::string& direction) {
    const std::regex re("Time elapsed of " + direction + R"( \d+ bytes : ([0-9.e+-]+) seconds)");
    std::smatch m;
    const std::string text = plain(output);
    return std::regex_search(text, m, re) ? std::stod(m[1]) : -1.0;
}

// Bytes on the wire for writing `length` bytes in blocks of 256 with a 16-bit write packet.
double writeWireSeconds(uint32_t length, uint32_t rate) {
    double bytes = 0;
    for (uint32_t done = 0; done < length;) {
        const uint32_t n = std::min<uint32_t>(256, length - done);
        bytes += FRAME_OVERHEAD + 4 + n;  // code and three address bytes, data
        bytes += 1;                       // acknowledgement
        bytes += FRAME_OVERHEAD + 2;      // status answer: 0x3B and the status
        done += n;
    }
    return bytes * BITS_PER_BYTE / rate;
}

double readWireSeconds(uint32_t length, uint32_t rate) {
    double bytes = 0;
    for (uint32_t done = 0; done < length;) {
        const uint32_t n = std::min<uint32_t>(256, length - done);
        bytes += FRAME_OVERHEAD + 6;      // code, address, length
        bytes += 1;                       // acknowledgement
        bytes += FRAME_OVERHEAD + 1 + n;  // 0x3A and the data
        done += n;
    }
    return bytes * BITS_PER_BYTE / rate;
}

// Streams an Intel HEX image of `length` pseudo-random bytes from `start` into `path`; the byte
// at `changed`, if it is one of them, inverted.
void writeHexImage(const std::string& path, uint32_t start, uint32_t length,
                   uint32_t changed = 0) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return;
    uint32_t x = 12345;
    uint32_t page = 0xFFFFFFFF;
    for (uint32_t done = 0; done < length; done += 16) {
        const uint32_t address = start + done;
        if ((address >> 16) != page) {
            page = address >> 16;
            std::fputs(
                hexRecord(4, 0, {static_cast<uint8_t>(page >> 8), static_cast<uint8_t>(page)})
                    .c_str(),
                f);
        }
        std::vector<uint8_t> data;
        for (uint32_t i = 0; i < 16 && done + i < length; ++i) {
            x = x * 1103515245u + 12345u;
            data.push_back(static_cast<uint8_t>(x >> 16));
            if (address + i == changed) data.back() = static_cast<uint8_t>(~data.back());
        }
        std::fputs(hexRecord(0, static_cast<uint16_t>(address & 0xFFFF), data).c_str(), f);
    }
    std::fputs(":00000001FF\n", f);
    std::fclose(f);
}

// The image `name` in `dir` (Intel HEX, or ELF linked by as and ld from the same bytes) of
// `length` pseudo-random bytes from `start`; false when it could not be made.
bool writeImage(const TempDir& dir, const std::string& name, uint32_t start, uint32_t length) {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".elf") != 0) {
        writeHexImage(dir.file(name), start, length);
        return true;
    }
    std::vector<uint8_t> bytes(length);
    uint32_t x = 12345;
    for (auto& byte : bytes) {
        x = x * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(x >> 16);
    }
    tool_images::Folder folder;
    const auto& style = tool_images::elfStyles()[0];
    if (!tool_images::missingTool(style).empty() ||
        !tool_images::linkElf(folder, "image.elf", {{start, bytes}}, style).empty()) {
        return false;
    }
    std::error_code failed;
    std::filesystem::copy_file(folder.file("image.elf"), dir.file(name), failed);
    return !failed;
}

// The host's time between the simulator's last answer byte out and the next frame's first byte
// in, from the simulator's time stamps: the last `blocks` of them, which are those between the
// blocks of the transfer that ends the script.
std::vector<double> turnaroundsMs(const std::string& stampsPath, size_t blocks) {
    std::ifstream in(stampsPath);
    std::vector<double> gaps;
    std::string kind;
    long long at = 0;
    long long lastOut = -1;
    while (in >> kind >> at) {
        if (kind == "out") {
            lastOut = at;
        } else if (kind == "in" && lastOut >= 0) {
            gaps.push_back(static_cast<double>(at - lastOut) / 1e6);
            lastOut = -1;
        }
    }
    if (gaps.size() > blocks) gaps.erase(gaps.begin(), gaps.end() - static_cast<long>(blocks));
    return gaps;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return -1.0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void printTurnaround(const char* what, const std::vector<double>& gaps) {
    std::printf("%-44s median %6.3f ms   p90 %6.3f ms   (%zu blocks)\n", what,
                percentile(gaps, 0.5), percentile(gaps, 0.9), gaps.size());
}

// Round trips of one byte through a pseudo-terminal to a process that only echoes it: the part
// of every turnaround that no program can take out, as the time stamps see both crossings.
std::vector<double> ptyRoundTripsMs(int trips) {
    std::vector<double> times;
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return times;
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    const pid_t echo = fork();
    if (echo == 0) {
        char c = 0;
        while (read(slave, &c, 1) == 1 && write(slave, &c, 1) == 1) {}
        _exit(0);
    }
    for (int i = 0; echo > 0 && i < trips; ++i) {
        char c = 'x';
        const auto start = std::chrono::steady_clock::now();
        if (write(master, &c, 1) != 1 || read(master, &c, 1) != 1) break;
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    if (echo > 0) {
        kill(echo, SIGKILL);
        waitpid(echo, nullptr, 0);
    }
    close(master);
    close(slave);
    return times;
}

// One exchange of a recorded run: the frame the host sent and how many bytes came back.
struct RecordedExchange {
    std::vector<uint8_t> frame;
    size_t replyBytes = 0;
};

// The exchanges of a simulator's record, in their order.
std::vector<RecordedExchange> recordedExchanges(const std::vector<std::string>& record) {
    std::vector<RecordedExchange> exchanges;
    for (const std::string& line : record) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        std::string byte;
        if (kind == "frame") {
            words >> byte;  // the line rate
            exchanges.emplace_back();
            while (words >> byte) {
                exchanges.back().frame.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
            }
        } else if ((kind == "ack" || kind == "answer") && !exchanges.empty()) {
            while (words >> byte) ++exchanges.back().replyBytes;
        }
    }
    return exchanges;
}

// Waits for `count` bytes (at most 255, the terminal gathering them) and reads them.
bool takeReply(int fd, termios& settings, uint8_t* into, size_t count) {
    settings.c_cc[VMIN] = static_cast<cc_t>(count);
    if (tcsetattr(fd, TCSANOW, &settings) != 0) return false;
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, 2000) != 1) return false;
    if (count > 64) {  // a longer read with a larger VMIN hands out 64 bytes
        settings.c_cc[VMIN] = 1;
        if (tcsetattr(fd, TCSANOW, &settings) != 0) return false;
    }
    for (size_t got = 0; got < count;) {
        const ssize_t n = read(fd, into + got, count - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// A host that does no work: it sends the recorded frames on `link` at 115200, each once the
// reply to the one before is in, and only counts the replies' bytes. Each reply but its last 64
// bytes is taken first, so the bytes that end it are one wait and one read, as for any host.
// False when a reply does not come whole.
bool replayWithoutWork(const std::string& link, const std::vector<RecordedExchange>& exchanges) {
    const int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return false;
    termios settings{};
    tcgetattr(fd, &settings);
    cfmakeraw(&settings);
    cfsetspeed(&settings, B115200);
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cc[VTIME] = 0;
    std::vector<uint8_t> reply(70000);
    bool whole = true;
    for (const RecordedExchange& exchange : exchanges) {
        if (write(fd, exchange.frame.data(), exchange.frame.size()) !=
            static_cast<ssize_t>(exchange.frame.size())) {
            whole = false;
            break;
        }
        const size_t tail = std::min<size_t>(exchange.replyBytes, 64);
        size_t got = 0;
        while (whole && got < exchange.replyBytes - tail) {
            const size_t part = std::min<size_t>(exchange.replyBytes - tail - got, 255);
            whole = takeReply(fd, settings, reply.data() + got, part);
            got += part;
        }
        if (!whole || (tail > 0 && !takeReply(fd, settings, reply.data() + got, tail))) {
            whole = false;
            break;
        }
    }
    close(fd);
    return whole;
}

// The turnarounds of a host that does no work, replaying the exchanges of `record` on a
// simulator of its own with the line's timing: the part of every turnaround that is the
// kernel's and the machine's, as it is between paced answers. Empty when not measured.
std::vector<double> zeroWorkTurnaroundsMs(const TempDir& dir,
                                          const std::vector<std::string>& record,
                                          size_t blocks) {
    const auto exchanges = recordedExchanges(record);
    const std::string stamps = dir.file("zero-work.stamps");
    SimTarget sim("16", {"--line-timing", "--stamps", stamps});
    const bool whole = replayWithoutWork(sim.link(), exchanges);
    sim.stop();
    if (!whole) return {};
    return turnaroundsMs(stamps, blocks);
}

// CPU time (user and system) of the children waited for so far: the program's runs.
double childrenCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void printRatio(const char* what, double measured, double wire) {
    std::printf("%-44s measured %8.3f s   wire limit %8.3f s   wire/measured %.4f\n", what,
                measured, wire, measured > 0 ? wire / measured : 0.0);
}

// The system calls of one run of trelvo on `script`, as the kernel counts them (perf stat on
// the raw_syscalls:sys_enter trace point, which does not slow the program down as a tracer
// would); -1 when perf cannot count them here.
long systemCallsOf(const TempDir& dir, const std::string& script) {
    const std::string perf = tool_images::toolPath("perf");
    if (perf.empty()) return -1;
    const std::string counts = dir.file("syscalls.csv");
    std::remove(counts.c_str());
    runWithRusage(script, {},
                  {perf, "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-o", counts, "--"});
    std::ifstream in(counts);
    std::string line;
    while (std::getline(in, line)) {
        const std::regex counted(R"(^(\d+),[^,]*,raw_syscalls:sys_enter,.*)");
        std::smatch m;
        if (std::regex_match(line, m, counted)) return std::stol(m[1]);
    }
    return -1;
}

// System calls per block of a paced transfer: a run with it less the same run without it.
void printSystemCalls(const char* what, long withTransfer, long without, int blocks) {
    if (withTransfer < 0 || without < 0) {
        std::printf("%-44s not counted (perf stat cannot count system calls here)\n", what);
        return;
    }
    std::printf("%-44s %8.1f   (%ld calls for the run, %ld without the transfer; goal at most 12)\n", what,
                static_cast<double>(withTransfer - without) / blocks, withTransfer, without);
}

// What a block costs the host beyond what the same block costs a host that does nothing, or
// beyond the bare round trip of one byte: the medians' difference.
void printOwnTime(const char* what, const std::vector<double>& gaps,
                  const std::vector<double>& least) {
    if (gaps.empty() || least.empty()) {
        std::printf("%-44s not measured\n", what);
        return;
    }
    std::printf("%-44s median %6.1f us   (goal at most 5 us)\n", what,
                (percentile(gaps, 0.5) - percentile(least, 0.5)) * 1e3);
}

// The measured time against the least a host can take: the wire's time plus one bare
// round trip per block.
void printRatioWithRoundTrips(const char* what, double measured, double wire, int blocks,
                              double roundTripMs) {
    if (roundTripMs < 0) {
        std::printf("%-44s not measured\n", what);
        return;
    }
    const double least = wire + blocks * roundTripMs / 1e3;
    std::printf("%-44s least %8.3f s   least/measured %.4f   (goal at least 0.998)\n", what,
                least, measured > 0 ? least / measured : 0.0);
}

// What the steps of a command-line run took after the unlock (its erases and its write), from
// its events, and what a write of changed segments says it did.
struct Steps {
    double seconds = 0;
    bool ok = false;
    long skipped = -1;  // segments, where the step tells
    long erased = -1;
    long written = -1;
};

Steps stepsAfterUnlock(const std::string& eventsPath) {
    Steps steps;
    std::ifstream in(eventsPath);
    std::string line;
    bool any = false;
    bool allOk = true;
    while (std::getline(in, line)) {
        const auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_discarded() || event.value("event", "") != "step_end") continue;
        const std::string command = event.value("command", "");
        if (command == "MODE" || command == "RX_PASSWORD") continue;
        any = true;
        allOk = allOk && event.value("ok", false);
        steps.seconds += event.value("seconds", 0.0);
        steps.skipped = event.value("skipped", steps.skipped);
        steps.erased = event.value("erased", steps.erased);
        steps.written = event.value("written", steps.written);
    }
    steps.ok = any && allOk;
    return steps;
}

// `trelvo -e ERASE -w image.hex` against a paced simulator that starts with `load` (blank when
// empty).
Steps timedWrite(const TempDir& dir, const std::string& erase, const std::string& load) {
    std::vector<std::string> simArgs{"--line-timing"};
    if (!load.empty()) {
        simArgs.push_back("--load");
        simArgs.push_back(dir.file(load));
    }
    SimTarget sim("16", simArgs);
    const std::string events = dir.file("events.jsonl");
    std::remove(events.c_str());
    support::Process::Options options;
    options.command = {TRELVO_BIN, "-n", "Flash", "-i", "[UART,115200," + sim.link() + "]", "-b",
                       "-e", erase, "-w", dir.file("image.hex")};
    options.environment = {"TRELVO_EVENTS=" + events};
    options.out = support::Process::Sink::null();
    options.err = support::Process::Sink::null();
    support::Process trelvo(std::move(options));
    if (!trelvo.wait(std::chrono::seconds(RUN_TIMEOUT_SECONDS))) trelvo.signal(SIGKILL);
    sim.stop();
    return stepsAfterUnlock(events);
}

void printFraction(const char* what, const Steps& steps, const Steps& full, double goal) {
    if (!steps.ok || !full.ok || full.seconds <= 0) {
        std::printf("%-44s not measured (a run failed)\n", what);
        return;
    }
    std::printf("%-44s %8.3f s   %.3f of the full write   (goal at most %.2f; %ld segments "
                "skipped, %ld erased, %ld written)\n",
                what, steps.seconds, steps.seconds / full.seconds, goal, steps.skipped,
                steps.erased, steps.written);
}

}  // namespace

int main() {
    std::printf("Trelvo transfer benchmark (trelvo against trelvo-sim on a pseudo-terminal)\n\n");

    {  // 64 KB write and read at 115200 with the line's timing emulated
        TempDir dir;
        writeHexImage(dir.file("image.hex"), 0x10000, 0x10000);
        constexpr int BLOCKS = 256;  // of 256 bytes each way
        const std::string writeSetUp = "\nRX_PASSWORD\nMASS_ERASE\n";
        const std::string writeTransfer = "RX_DATA_BLOCK image.hex\n";
        const std::string readSetUp = "\nRX_PASSWORD\n";
        const std::string readTransfer = "TX_DATA_BLOCK 0x10000 0xFFFF back.txt\n";
        const double writeWire = writeWireSeconds(0x10000, LINE_RATE);
        const double readWire = readWireSeconds(0xFFFF, LINE_RATE);
        // Each direction in rounds: the program, and at the same time a host that does no work
        // replaying the frames of the program's run before, each on a simulator of its own, so
        // that both see the machine as it is at that time. The figures are medians over the
        // rounds; the first run of each direction only records its frames.
        struct Paced {
            std::vector<double> seconds;  // the transfer's, as the program reports it
            std::vector<double> gaps;     // the program's turnarounds, ms
            std::vector<double> zero;     // the zero-work host's turnarounds, ms
            std::vector<std::string> record;
        };
        const auto pacedRound = [&dir](Paced& paced, const std::string& script,
                                       const char* direction) {
            const std::string stamps = dir.file("paced.stamps");
            SimTarget sim("16", {"--line-timing", "--stamps", stamps});
            const bool paired = !paced.record.empty();
            std::vector<double> zero;
            const auto run = runWithRusage(
                dir.write("paced.txt", "MODE 2xx UART 115200 " + sim.link() + script), {}, {},
                [&] {
                    if (paired) zero = zeroWorkTurnaroundsMs(dir, paced.record, 255);
                });
            sim.stop();
            paced.record = sim.record();
            if (!paired) return;
            paced.seconds.push_back(secondsOf(run.output, direction));
            // 256 blocks each: 255 gaps between them.
            const auto gaps = turnaroundsMs(stamps, 255);
            paced.gaps.insert(paced.gaps.end(), gaps.begin(), gaps.end());
            paced.zero.insert(paced.zero.end(), zero.begin(), zero.end());
        };
        constexpr int ROUNDS = 3;
        Paced written;
        Paced read;
        for (int round = 0; round <= ROUNDS; ++round) {
            pacedRound(written, writeSetUp + writeTransfer, "writing");
            pacedRound(read, readSetUp + readTransfer, "reading");
        }
        const double writeSeconds = percentile(written.seconds, 0.5);
        const double readSeconds = percentile(read.seconds, 0.5);
        std::printf("(medians of %d rounds)\n", ROUNDS);
        printRatio("write 64 KB at 115200 (line timing)", writeSeconds, writeWire);
        printRatio("read 0xFFFF bytes at 115200 (line timing)", readSeconds, readWire);
        printTurnaround("host turnaround per block, write 64 KB", written.gaps);
        printTurnaround("host turnaround per block, read 0xFFFF bytes", read.gaps);
        // The same frames from a host that does nothing else: what is left of a turnaround
        // once the program's own work is taken out.
        printTurnaround("zero-work host's turnaround, write frames", written.zero);
        printTurnaround("zero-work host's turnaround, read frames", read.zero);
        const auto trips = ptyRoundTripsMs(2000);
        std::printf("%-44s median %6.3f ms   p90 %6.3f ms\n",
                    "pseudo-terminal round trip, echo only", percentile(trips, 0.5),
                    percentile(trips, 0.9));
        const double trip = percentile(trips, 0.5);
        printOwnTime("host's own time per block, write 64 KB", written.gaps, written.zero);
        printOwnTime("host's own time per block, read 0xFFFF bytes", read.gaps, read.zero);
        printOwnTime("  the same less the echo round trip, write", written.gaps, trips);
        printOwnTime("  the same less the echo round trip, read", read.gaps, trips);
        printRatioWithRoundTrips("write 64 KB, wire limit + zero-work turnarounds", writeSeconds,
                                 writeWire, BLOCKS, percentile(written.zero, 0.5));
        printRatioWithRoundTrips("read 0xFFFF, wire limit + zero-work turnarounds", readSeconds,
                                 readWire, BLOCKS, percentile(read.zero, 0.5));
        printRatioWithRoundTrips("write 64 KB, wire limit + echo round trips", writeSeconds,
                                 writeWire, BLOCKS, trip);
        printRatioWithRoundTrips("read 0xFFFF, wire limit + echo round trips", readSeconds,
                                 readWire, BLOCKS, trip);

        // The same runs counted, each beside the same run without its transfer.
        const auto counted = [&dir](const std::string& setUp, const std::string& transfer) {
            std::pair<long, long> calls;
            for (const bool withTransfer : {true, false}) {
                SimTarget sim("16", {"--line-timing"});
                const std::string script =
                    dir.write("c.txt", "MODE 2xx UART 115200 " + sim.link() + setUp +
                                           (withTransfer ? transfer : std::string()));
                (withTransfer ? calls.first : calls.second) = systemCallsOf(dir, script);
            }
            return calls;
        };
        const auto writeCalls = counted(writeSetUp, writeTransfer);
        const auto readCalls = counted(readSetUp, readTransfer);
        printSystemCalls("system calls per paced block, write 64 KB", writeCalls.first,
                         writeCalls.second, BLOCKS);
        printSystemCalls("system calls per paced block, read 0xFFFF", readCalls.first,
                         readCalls.second, BLOCKS);
    }
    {  // writing only what differs, 64 KB in 512-byte segments at 115200 with the line's timing
        TempDir dir;
        writeHexImage(dir.file("image.hex"), 0x10000, 0x10000);
        writeHexImage(dir.file("changed.hex"), 0x10000, 0x10000, 0x18123);  // one segment
        const Steps full = timedWrite(dir, "ERASE_SEGMENT", "");
        if (full.ok) {
            std::printf("%-44s %8.3f s   (its erases and its write)\n",
                        "full write of 64 KB, -e ERASE_SEGMENT, blank", full.seconds);
        } else {
            std::printf("%-44s not measured (the run failed)\n",
                        "full write of 64 KB, -e ERASE_SEGMENT, blank");
        }
        printFraction("identical re-flash, -e ERASE_CHANGED", timedWrite(dir, "ERASE_CHANGED",
                                                                         "image.hex"),
                      full, 0.15);
        printFraction("one segment changed, -e ERASE_CHANGED",
                      timedWrite(dir, "ERASE_CHANGED", "changed.hex"), full, 0.20);
    }
    {  // 1 MB for the 32-bit family, no line emulation
        TempDir dir;
        writeHexImage(dir.file("image.hex"), 0x100000, 0x100000);
        SimTarget sim("32");
        const double cpuBefore = childrenCpuSeconds();
        const auto run = runWithRusage(
            dir.write("w.txt", "MODE R7xx UART 115200 " + sim.link() +
                                   "\nRX_PASSWORD_32\nMASS_ERASE\nRX_DATA_BLOCK_32 image.hex\n"));
        const double cpu = childrenCpuSeconds() - cpuBefore;  // the simulator still runs
        const double seconds = secondsOf(run.output, "writing");
        std::printf("%-44s %8.3f s   %8.1f kB/s\n", "write 1 MB, 32-bit family, no line timing",
                    seconds, seconds > 0 ? 1024.0 / seconds : 0.0);
        constexpr double BLOCKS = 0x100000 / 256;
        std::printf("%-44s %8.1f us   (whole run %.3f s of CPU)\n",
                    "CPU time of trelvo per block, 1 MB write", cpu / BLOCKS * 1e6, cpu);
    }
    {  // 0xFFFF bytes read over USB: the stand-in and the simulator's socket, no line to wait for
        TempDir dir;
        writeHexImage(dir.file("memory.hex"), 0x4400, 0xFFFF);
        SimTarget sim("16", {"--load", dir.file("memory.hex")}, SimLink::Usb);
        const auto run = runWithRusage(
            dir.write("r.txt", "MODE 2xx USB\nRX_PASSWORD\nTX_DATA_BLOCK 0x4400 0xFFFF back.hex\n"),
            sim.hidEnvironment());
        const double seconds = secondsOf(run.output, "reading");
        std::printf("%-44s %8.3f s   %8.1f kB/s\n", "read 0xFFFF bytes over USB (stand-in)",
                    seconds, seconds > 0 ? 0xFFFF / 1024.0 / seconds : 0.0);
    }
    for (const uint32_t size : {0x10000u, 0x1000000u}) {  // peak memory against image size
        for (const char* format : {"hex", "elf"}) {
            TempDir dir;
            const std::string image = std::string("image.") + format;
            if (!writeImage(dir, image, 0x1000000, size)) {
                std::printf("peak memory of trelvo, %5u KB %-3s image: not made (as, ld?)\n",
                            size / 1024, format);
                continue;
            }
            SimTarget sim("32");
            const auto run = runWithRusage(dir.write(
                "w.txt", "MODE R7xx UART 115200 " + sim.link() +
                             "\nRX_PASSWORD_32\nMASS_ERASE\nRX_DATA_BLOCK_32 " + image + "\n"));
            std::printf("peak memory of trelvo, %5u KB %-3s image: %6ld KB (transfer %.3f s)\n",
                        size / 1024, format, run.peakKilobytes, secondsOf(run.output, "writing"));
        }
    }
    return 0;
}
