#pragma once
// The run's events for machines (TRELVO_EVENTS): one JSON object per line, each written whole
// and at once, so a reader on a FIFO sees every event as it happens.

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

class EventStream {
public:
    using Clock = std::chrono::steady_clock;

    // Opens `path` for writing: a file is created or replaced, a FIFO is opened as it is (and so
    // waits for its reader). Throws std::runtime_error naming the path when it cannot be opened.
    static std::unique_ptr<EventStream> open(const std::string& path, Clock::time_point start);
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // Writes {"event": name, "t": seconds since the start, ...fields}. A reader that went away
    // ends the stream quietly: the run itself goes on.
    void emit(const std::string& name, const nlohmann::ordered_json& fields);
    double secondsSinceStart() const;

private:
    EventStream(int fd, Clock::time_point start);

    int fd;
    Clock::time_point start;
};
