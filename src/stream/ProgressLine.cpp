/*
 * Draws the state of one transfer over itself on a single line. start() notes the total and the
 * time, update() decides whether a redraw is due, and end() wipes the line and drops the transfer.
 * When disabled, start() never makes a transfer active, so update() does nothing.
 */
#include "stream/ProgressLine.h"

#include <cmath>
#include <cstdio>
#include <ostream>
#include <utility>

namespace {

const char* const CLEAR_LINE = "\r\e[K";  // back to column 0, erase to the line's end

}  // namespace

ProgressLine::ProgressLine(std::ostream& out, bool enabled, Clock clock)
    : out(out), enabled(enabled), clock(std::move(clock)) {}

void ProgressLine::start(const std::string& what, uint64_t total) {
    end();
    if (!enabled) {
        return;
    }
    this->what = what;
    this->total = total;
    done = 0;
    startTime = clock();
    active = true;
    everDrawn = false;
}

void ProgressLine::update(uint64_t done) {
    if (!active) {
        return;
    }
    // Capped at the total, because format() subtracts it from the total in unsigned arithmetic.
    this->done = done < total ? done : total;
    const auto now = clock();
    if (!everDrawn || this->done == total || now - lastDraw >= REDRAW_INTERVAL_MS) {
        draw(now);
    }
}

void ProgressLine::draw(std::chrono::steady_clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - startTime).count();
    out << '\r' << format(what, done, total, seconds) << "\e[K" << std::flush;
    lastDraw = now;
    // clear() resets drawn but not everDrawn, so a line wiped for other output still waits out the
    // interval before it returns.
    drawn = true;
    everDrawn = true;
}

void ProgressLine::end() {
    clear();
    active = false;
}

void ProgressLine::clear() {
    if (drawn) {
        out << CLEAR_LINE << std::flush;
        drawn = false;
    }
}

bool ProgressLine::isActive() const { return active; }

std::string ProgressLine::format(const std::string& what, uint64_t done, uint64_t total,
                                 double seconds) {
    // 512 of 2048 bytes after 0.5 s shows 25%, 1.0 kB/s and, with 1.5 s rounded, 2 s left. An
    // empty transfer counts as 100%, which also avoids a division by zero.
    const uint64_t percent = total == 0 ? 100 : done * 100 / total;
    char rate[32] = "--";
    char left[32] = "--";
    if (seconds > 0) {
        const double bytesPerSecond = static_cast<double>(done) / seconds;
        std::snprintf(rate, sizeof rate, "%.1f", bytesPerSecond / 1024.0);
        if (done > 0) {
            std::snprintf(left, sizeof left, "%lld",
                          static_cast<long long>(
                              std::llround(static_cast<double>(total - done) / bytesPerSecond)));
        }
    }
    return what + " " + std::to_string(done) + "/" + std::to_string(total) + " bytes  " +
           std::to_string(percent) + "%  " + rate + " kB/s  " + left + " s left";
}
