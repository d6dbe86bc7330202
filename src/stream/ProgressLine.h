#pragma once
// One self-redrawing line about a transfer: what, bytes done of the total, percentage, rate
// and time left. Drawn only when enabled (the stream enables it for a terminal), at most
// every REDRAW_INTERVAL_MS, and cleared before any other output so that other lines always
// start at the beginning of a clean line.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

class ProgressLine {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::milliseconds REDRAW_INTERVAL_MS{200};

    ProgressLine(std::ostream& out, bool enabled, Clock clock);

    void start(const std::string& what, uint64_t total);
    // Draws when the last drawing is at least REDRAW_INTERVAL_MS old, or at the total.
    void update(uint64_t done);
    // Clears the line and forgets the transfer.
    void end();
    // Clears a drawn line; the transfer goes on and is drawn again at a later update.
    void clear();
    bool isActive() const;
    // The line is drawn at all (its output is a terminal).
    bool isEnabled() const { return enabled; }

    // The text of one drawing, without the carriage return and the clearing escape.
    static std::string format(const std::string& what, uint64_t done, uint64_t total,
                              double seconds);

private:
    void draw(std::chrono::steady_clock::time_point now);

    std::ostream& out;
    bool enabled;
    Clock clock;
    std::string what;
    uint64_t total = 0;
    uint64_t done = 0;
    std::chrono::steady_clock::time_point startTime;
    std::chrono::steady_clock::time_point lastDraw;
    bool active = false;
    bool drawn = false;      // the line is on the screen now
    bool everDrawn = false;  // since start
};
