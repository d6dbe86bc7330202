#include "Gang.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "RunFiles.h"
#include "StopSignals.h"

namespace {

constexpr int MAX_EXIT_STATUS = 125;  // higher ones mean "not run" or "killed" to a shell
constexpr size_t READ_CHUNK_BYTES = 16384;
// A run's log carries the time trelvo started and is made by the script's first line, so it
// appears at once; these bound the seconds looked at and how long it is looked for.
constexpr std::time_t LOG_STAMP_SECONDS = 30;
constexpr std::time_t LOG_SEARCH_SECONDS = 60;

const std::string DEVICE_VARIABLE = "TRELVO_DEVICE";
const std::string STRICT_VARIABLE = "TRELVO_STRICT";

double secondsSince(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

std::string signalName(int sig) {
    const char* name = strsignal(sig);
    return name ? name : "signal " + std::to_string(sig);
}

}  // namespace

Gang::Gang(Settings settingsIn, GangView& viewIn)
    : settings(std::move(settingsIn)),
      view(viewIn),
      scriptLines(RunProgress::readScript(settings.script)) {
    const RunProgress counter(scriptLines);
    for (const auto& device : settings.devices) {
        RunRecord record;
        record.device = device;
        record.name = RunFiles::deviceName(device);
        record.steps = counter.steps();
        records.push_back(record);
    }
    active.resize(records.size());
}

Gang::~Gang() = default;  // a run still going is killed by its ChildProcess

std::vector<std::string> Gang::childEnvironment(const std::string& device) const {
    std::vector<std::string> env;
    for (const auto& entry : settings.environment) {
        if (entry.rfind(DEVICE_VARIABLE + "=", 0) == 0 ||
            entry.rfind(STRICT_VARIABLE + "=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.push_back(DEVICE_VARIABLE + "=" + device);
    env.push_back(STRICT_VARIABLE + "=1");
    return env;
}

size_t Gang::runningCount() const {
    size_t n = 0;
    for (const auto& a : active) n += a.child && a.child->running();
    return n;
}

void Gang::signalAll(int sig) {
    for (const auto& a : active) {
        if (a.child) a.child->signal(sig);
    }
}

void Gang::start(size_t index, const sigset_t& childMask) {
    RunRecord& record = records[index];
    Active& run = active[index];
    run.start = Clock::now();
    run.lineStart = run.start;
    run.startWall = std::time(nullptr);
    record.started = true;
    record.state = RunRecord::State::Running;
    record.outPath = RunFiles::outPath(settings.script, record.device, run.startWall);
    view.started(record);

    UniqueFd write(::open(record.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (write.valid()) run.output.reset(::open(record.outPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!write.valid() || !run.output.valid()) {
        const int error = errno;
        record.state = RunRecord::State::Failed;
        record.detail =
            "[ERROR_MESSAGE]Cannot create " + record.outPath + ": " + std::strerror(error);
        view.finished(record);
        return;
    }
    run.progress = std::make_unique<RunProgress>(scriptLines);
    std::vector<std::string> argv = settings.command;
    argv.push_back(settings.script);
    try {
        run.child = std::make_unique<ChildProcess>(argv, childEnvironment(record.device),
                                                   write.get(), childMask);
    } catch (const std::runtime_error& e) {
        record.state = RunRecord::State::Failed;
        record.detail = e.what();
        record.seconds = secondsSince(run.start);
        view.finished(record);
    }
}

void Gang::findLog(size_t index, std::time_t now) {
    RunRecord& record = records[index];
    const std::time_t from = active[index].startWall;
    if (!record.logPath.empty() || now > from + LOG_SEARCH_SECONDS) return;
    record.logPath = RunFiles::findLog(settings.script, record.device, from,
                                       std::min(now, from + LOG_STAMP_SECONDS));
    if (record.logPath.empty()) return;
    // The run's own start time names its log; give the output the same name.
    const std::string named = record.logPath.substr(0, record.logPath.size() - 4) + ".out";
    if (named != record.outPath && std::rename(record.outPath.c_str(), named.c_str()) == 0) {
        record.outPath = named;
    }
}

void Gang::follow(size_t index) {
    RunRecord& record = records[index];
    Active& run = active[index];
    if (!run.output.valid() || !run.progress) return;
    std::array<char, READ_CHUNK_BYTES> chunk;
    for (ssize_t n; (n = ::read(run.output.get(), chunk.data(), chunk.size())) > 0;) {
        run.progress->feed(std::string(chunk.data(), static_cast<size_t>(n)));
    }
    if (run.progress->moves() != run.moves) {
        run.moves = run.progress->moves();
        run.lineStart = Clock::now();
    }
    record.currentLine = run.progress->currentLine();
    record.step = run.progress->step();
    record.seconds = secondsSince(run.start);
    record.lineSeconds = secondsSince(run.lineStart);
    findLog(index, std::time(nullptr));
}

void Gang::end(size_t index, const ChildProcess::Ended& ended) {
    RunRecord& record = records[index];
    Active& run = active[index];
    follow(index);
    run.progress->finish();
    record.seconds = secondsSince(run.start);
    record.maxRssKilobytes = ended.usage.ru_maxrss;
    findLog(index, std::time(nullptr));

    const int status = ended.status;
    const std::string& error = run.progress->firstError();
    const bool signalled = WIFSIGNALED(status);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const bool stopCode = code == 128 + SIGINT || code == 128 + SIGTERM;
    if (!signalled && code == 0 && error.empty()) {
        record.state = RunRecord::State::Programmed;
    } else {
        record.state = RunRecord::State::Failed;
        if (stopping && (signalled || stopCode)) {
            record.detail = "stopped";
        } else if (!error.empty()) {
            record.detail = error;
        } else if (signalled) {
            record.detail = "killed by " + signalName(WTERMSIG(status));
        } else {
            record.detail = "exit status " + std::to_string(code);
            if (!run.progress->lastLine().empty()) record.detail += ": " + run.progress->lastLine();
        }
    }
    run.output.reset();
    view.finished(record);
}

int Gang::run() {
    StopSignals signals;  // before the first child, so no stop request is lost
    const size_t limit = settings.jobs == 0 ? records.size() : settings.jobs;
    size_t next = 0;
    Clock::time_point stopAt;
    bool killed = false;

    for (;;) {
        while (!stopping && next < records.size() && runningCount() < limit)
            start(next++, signals.childMask());
        if (runningCount() == 0 && (stopping || next == records.size())) break;

        pollfd watch{signals.fd(), POLLIN, 0};
        ::poll(&watch, 1, settings.tickMs);
        for (const int sig : signals.take()) {
            if (sig != SIGINT && sig != SIGTERM) continue;
            if (!stopping) {
                stopping = true;
                stopAt = Clock::now();
                signalAll(SIGTERM);
            } else if (!killed) {
                killed = true;  // asked twice: do not wait any longer
                signalAll(SIGKILL);
            }
        }
        if (stopping && !killed &&
            Clock::now() - stopAt > std::chrono::milliseconds(settings.stopGraceMs)) {
            killed = true;
            signalAll(SIGKILL);
        }
        for (size_t i = 0; i < active.size(); ++i) {
            if (!active[i].child || !active[i].child->running()) continue;
            const auto ended = active[i].child->poll();
            if (ended.ended) {
                end(i, ended);
            } else {
                follow(i);
            }
        }
        view.refresh(records);
    }
    for (auto& record : records) {
        if (!record.started) {
            record.state = RunRecord::State::Failed;
            record.detail = "not started";
        }
    }
    view.close(records);
    return exitStatus(records, stopping);
}

int Gang::exitStatus(const std::vector<RunRecord>& runs, bool stopped) {
    int failed = 0;
    for (const auto& run : runs) failed += run.state != RunRecord::State::Programmed;
    if (stopped && failed == 0) failed = 1;
    return failed > MAX_EXIT_STATUS ? MAX_EXIT_STATUS : failed;
}
