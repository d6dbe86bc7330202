#include "Gang.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "RunFiles.h"
#include "StopSignals.h"

namespace {

constexpr size_t READ_CHUNK_BYTES = 16384;
constexpr int FAILED_STATUS = 1;

const std::string DEVICE_VARIABLE = "TRELVO_DEVICE";
const std::string STRICT_VARIABLE = "TRELVO_STRICT";
const std::string EVENTS_VARIABLE = "TRELVO_EVENTS";
const std::string LOG_ENDING = ".log";

double secondsSince(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

std::string signalName(int sig) {
    const char* name = strsignal(sig);
    return name ? name : "signal " + std::to_string(sig);
}

// How the process ended, for a run that gave no result of its own.
std::string howItEnded(int status) {
    if (WIFSIGNALED(status)) return "killed by " + signalName(WTERMSIG(status));
    return "exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

std::string pipeName(size_t index) { return std::to_string(index) + ".events"; }

}  // namespace

Gang::Gang(Settings settingsIn, GangView& viewIn)
    : settings(std::move(settingsIn)),
      view(viewIn),
      scriptLines(RunStream::readScript(settings.script)) {
    const RunStream counter(scriptLines);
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

std::vector<std::string> Gang::childEnvironment(const std::string& device,
                                                const std::string& events) const {
    std::vector<std::string> env;
    for (const auto& entry : settings.environment) {
        bool ours = false;
        for (const auto* name : {&DEVICE_VARIABLE, &STRICT_VARIABLE, &EVENTS_VARIABLE})
            ours |= entry.rfind(*name + "=", 0) == 0;
        if (!ours) env.push_back(entry);
    }
    env.push_back(DEVICE_VARIABLE + "=" + device);
    env.push_back(STRICT_VARIABLE + "=1");
    env.push_back(EVENTS_VARIABLE + "=" + events);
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
    record.started = true;
    record.state = RunRecord::State::Running;
    record.outPath = RunFiles::outPath(settings.script, record.device, std::time(nullptr));
    view.started(record);

    const auto fail = [&](const std::string& why) {
        record.state = RunRecord::State::Failed;
        record.detail = why;
        record.seconds = secondsSince(run.start);
        run.events.reset();
        if (folder) folder->remove(pipeName(index));
        view.finished(record);
    };
    UniqueFd output(::open(record.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!output.valid()) {
        fail("[ERROR_MESSAGE]Cannot create " + record.outPath + ": " + std::strerror(errno));
        return;
    }
    try {
        run.events = folder->openPipe(pipeName(index));
        run.progress = std::make_unique<RunStream>(scriptLines);
        std::vector<std::string> argv = settings.command;
        argv.push_back(settings.script);
        run.child = std::make_unique<ChildProcess>(
            argv, childEnvironment(record.device, folder->path(pipeName(index))), output.get(),
            childMask);
    } catch (const std::runtime_error& e) {
        fail(e.what());
    }
}

void Gang::follow(size_t index) {
    RunRecord& record = records[index];
    Active& run = active[index];
    if (!run.events.valid() || !run.progress) return;
    std::array<char, READ_CHUNK_BYTES> chunk;
    for (ssize_t n; (n = ::read(run.events.get(), chunk.data(), chunk.size())) > 0;) {
        run.progress->feed(std::string(chunk.data(), static_cast<size_t>(n)));
    }
    if (run.progress->moves() != run.moves) {
        run.moves = run.progress->moves();
        run.lineStart = Clock::now();
    }
    record.currentLine = run.progress->currentLine();
    record.step = run.progress->step();
    record.done = run.progress->done();
    record.total = run.progress->total();
    record.seconds = secondsSince(run.start);
    record.lineSeconds = secondsSince(run.lineStart);
}

void Gang::takeLog(size_t index) {
    RunRecord& record = records[index];
    record.logPath = active[index].progress->end().log;
    const std::string& log = record.logPath;
    if (log.size() <= LOG_ENDING.size() ||
        log.compare(log.size() - LOG_ENDING.size(), LOG_ENDING.size(), LOG_ENDING) != 0)
        return;
    // The console output goes beside the log, under the same name.
    const std::string named = log.substr(0, log.size() - LOG_ENDING.size()) + ".out";
    if (named != record.outPath && std::rename(record.outPath.c_str(), named.c_str()) == 0)
        record.outPath = named;
}

void Gang::end(size_t index, const ChildProcess::Ended& ended) {
    RunRecord& record = records[index];
    Active& run = active[index];
    follow(index);
    run.progress->finish();
    run.events.reset();
    folder->remove(pipeName(index));
    record.seconds = secondsSince(run.start);
    record.maxRssKilobytes = ended.usage.ru_maxrss;

    const int status = ended.status;
    const RunStream::End& result = run.progress->end();
    const bool signalled = WIFSIGNALED(status);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const bool stopCode = code == 128 + SIGINT || code == 128 + SIGTERM;
    if (result.seen) takeLog(index);
    record.state = RunRecord::State::Failed;
    if (stopSignal != 0 && (signalled || stopCode || result.result == "interrupted")) {
        record.state = RunRecord::State::Stopped;
    } else if (!result.seen) {
        record.detail =
            "[ERROR_MESSAGE]The run ended without its result (" + howItEnded(status) + ")";
    } else if (run.progress->version() <= 0) {
        record.detail = "[ERROR_MESSAGE]The run's event stream gave no version";
    } else if (run.progress->version() != RunStream::STREAM_VERSION) {
        record.detail = "[ERROR_MESSAGE]The run's event stream is of version " +
                        std::to_string(run.progress->version()) + ", not " +
                        std::to_string(RunStream::STREAM_VERSION);
    } else if (result.result == "ok") {
        if (!signalled && code == 0) {
            record.state = RunRecord::State::Programmed;
        } else {
            record.detail =
                "[ERROR_MESSAGE]The run reported success but ended with " + howItEnded(status);
        }
    } else {
        record.errorClass = result.errorClass;
        record.detail = result.firstError;
        if (record.detail.empty()) {
            record.detail = "[ERROR_MESSAGE]The run " +
                            (result.result.empty() ? std::string("failed") : result.result) + " (" +
                            howItEnded(status) + ")";
        }
    }
    view.finished(record);
}

int Gang::run() {
    StopSignals signals;  // before the first child, so no stop request is lost
    folder = std::make_unique<EventFolder>();
    const size_t limit = settings.jobs == 0 ? records.size() : settings.jobs;
    size_t next = 0;
    Clock::time_point stopAt;
    bool killed = false;

    for (;;) {
        while (stopSignal == 0 && next < records.size() && runningCount() < limit)
            start(next++, signals.childMask());
        if (runningCount() == 0 && (stopSignal != 0 || next == records.size())) break;

        pollfd watch{signals.fd(), POLLIN, 0};
        ::poll(&watch, 1, settings.tickMs);
        for (const int sig : signals.take()) {
            if (sig != SIGINT && sig != SIGTERM) continue;
            if (stopSignal == 0) {
                stopSignal = sig;
                stopAt = Clock::now();
                signalAll(SIGTERM);
            } else if (!killed) {
                killed = true;  // asked twice: do not wait any longer
                signalAll(SIGKILL);
            }
        }
        if (stopSignal != 0 && !killed &&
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
            record.state = RunRecord::State::Stopped;
            record.detail = "not started";
        }
    }
    folder.reset();
    view.close(records);
    return exitStatus(records, stopSignal);
}

int Gang::exitStatus(const std::vector<RunRecord>& runs, int stopSignal) {
    if (stopSignal != 0) return 128 + stopSignal;
    for (const auto& run : runs) {
        if (run.state != RunRecord::State::Programmed) return FAILED_STATUS;
    }
    return 0;
}
