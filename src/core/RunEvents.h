#pragma once
// The events of one run, as the schema (version 1) names them: run_begin, step_begin,
// progress, step_end, image, run_end. Without a stream every call does nothing, so callers
// never ask whether events are wanted.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/EventStream.h"
#include "core/Outcome.h"

class RunEvents {
public:
    static constexpr int SCHEMA_VERSION = 1;
    static constexpr int PROGRESS_INTERVAL_MS = 200;  // at most about five a second

    // No stream: every event is dropped.
    RunEvents();
    // Opens TRELVO_EVENTS' path; throws std::runtime_error naming it when it cannot.
    explicit RunEvents(const std::string& path);
    ~RunEvents();
    RunEvents(const RunEvents&) = delete;
    RunEvents& operator=(const RunEvents&) = delete;

    bool enabled() const { return stream != nullptr; }
    // The stream's failure line after its first failed write, once (EventStream::takeFailure);
    // "" without a stream.
    std::string takeFailure() { return stream ? stream->takeFailure() : std::string(); }

    void runBegin(const std::string& program, bool cliMode, const std::string& script,
                  const std::vector<std::string>& args, const std::string& device,
                  const std::string& unitData = "");
    void stepBegin(unsigned index, const std::string& command, const std::string& text);
    // Throttled; `done` == `total` always goes out, so a completed transfer ends at its total.
    void progress(uint64_t done, uint64_t total);
    void stepEnd(const Outcome& outcome);
    void image(const std::string& file, const std::string& format, uint64_t bytes,
               const std::string& sha256);
    // `exitStatus` is what the process returns; `errors` the error lines written.
    void runEnd(const std::string& result, int exitStatus, unsigned errors,
                const std::string& logPath);

    // The first failure of the run, for run_end; a later one never replaces it.
    void noteFailure(const std::string& line, ErrorClass errorClass);
    bool failureNoted() const { return !firstError.empty(); }
    // The first failure as run_end gives it ("" and nullptr when none).
    std::string firstErrorText() const { return firstError.empty() ? "" : plainError(firstError); }
    const char* firstErrorClass() const {
        return firstError.empty() ? nullptr : className(firstClass);
    }

    // For a journal: the images are kept (file and SHA-256) also without a stream.
    void keepImages() { imagesKept = true; }
    bool imagesWanted() const { return stream != nullptr || imagesKept; }
    struct ImageSeen {
        std::string file;
        std::string sha256;
    };
    const std::vector<ImageSeen>& images() const { return seenImages; }
    // The device the last connection was opened on.
    void noteDevice(const std::string& device) { lastDevice = device; }
    const std::string& device() const { return lastDevice; }

    // An error line as the stream carries it: no tabs, colours or error prefixes.
    static std::string plainError(const std::string& line);
    static const char* className(ErrorClass errorClass);

private:
    using Clock = std::chrono::steady_clock;

    std::unique_ptr<EventStream> stream;
    Clock::time_point start;
    // The step under way.
    unsigned stepIndex = 0;
    std::string stepCommand;
    Clock::time_point stepStart;
    Clock::time_point lastProgress;
    bool progressSent = false;
    std::string firstError;
    ErrorClass firstClass = ErrorClass::None;
    bool imagesKept = false;
    std::vector<ImageSeen> seenImages;
    std::string lastDevice;
};
