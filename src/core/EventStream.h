#pragma once
// The run's events for machines (TRELVO_EVENTS): one JSON object per line, each written whole
// and at once, so a reader on a FIFO sees every event as it happens.

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "util/UniqueFd.h"

class EventStream {
public:
    using Clock = std::chrono::steady_clock;

    // Opens `path` for writing: a file is created or replaced, a FIFO is opened as it is (and so
    // waits for its reader). Throws std::runtime_error naming the path when it cannot be opened.
    static std::unique_ptr<EventStream> open(const std::string& path, Clock::time_point start);
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // Writes {"event": name, "t": seconds since the start, ...fields}. A write that fails (a
    // full disk, a reader that went away) ends the stream, and the run itself goes on: a FIFO's
    // reader that closed its end is a failed write, not a signal that ends the process.
    void emit(const std::string& name, const nlohmann::ordered_json& fields);
    double secondsSinceStart() const;
    // After the first write that failed: "[ERROR_MESSAGE]Writing the events <path> failed:
    // <reason>!", once; "" before that and on every later call.
    std::string takeFailure();

private:
    EventStream(UniqueFd fd, std::string path, Clock::time_point start);

    UniqueFd fd;
    std::string path;
    Clock::time_point start;
    std::string failureLine;  // noted and not taken yet
};
