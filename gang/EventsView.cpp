/*
 * Writes a gang's progress as JSON lines to a file or pipe. open() makes the descriptor and hands
 * it to the constructor; finished() then builds one event, counts its result and remembers the
 * device. close() first passes devices without an event through finished(), so the totals in its
 * closing event include them. Both send their text through write(), which stays silent after its
 * first failure.
 */
#include "EventsView.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "ResultTable.h"
#include "util/MessagePrefix.h"

namespace {

using Json = nlohmann::json;

// An empty text becomes null, so a reader can tell a missing value from a given one.
Json textOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// Errors in the stream go without the console's prefix, as in the runs' own streams.
std::string withoutPrefix(const std::string& text) { return message_prefix::withoutError(text); }

}  // namespace

std::unique_ptr<EventsView> EventsView::open(const std::string& path, Report report) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        throw std::runtime_error("[ERROR_MESSAGE]Cannot write the events to " + path + ": " +
                                 std::strerror(errno));
    }
    return std::make_unique<EventsView>(std::move(fd), path, std::move(report));
}

EventsView::EventsView(UniqueFd fdIn, std::string pathIn, Report reportIn)
    : fd(std::move(fdIn)), path(std::move(pathIn)), report(std::move(reportIn)) {}

// Seconds since this object was built, on the steady clock, so setting the system time does not
// disturb them.
double EventsView::now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

void EventsView::write(const std::string& line) {
    if (broken) return;
    // One write per line, so a reader never sees half of one (pipes keep such writes whole).
    const std::string whole = line + "\n";
    // A write may take only part of the line: if 100 of 300 bytes went out, the next round
    // continues at byte 100.
    for (size_t sent = 0; sent < whole.size();) {
        const ssize_t n = ::write(fd.get(), whole.data() + sent, whole.size() - sent);
        // Interrupted by a signal before anything was written, so the same piece is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO stands for it.
            const int error = n < 0 ? errno : EIO;
            broken = true;
            if (report) {
                report("[ERROR_MESSAGE]Writing the events to " + path +
                       " failed: " + std::strerror(error) + "!");
            }
            return;
        }
        sent += static_cast<size_t>(n);
    }
}

void EventsView::finished(const RunRecord& run) {
    // Only a failed unit has an error: the detail "not started" of a stopped one is not given as
    // first_error.
    const bool isFailed = run.state == RunRecord::State::Failed;
    Json event = {
        {"event", "device_end"},
        {"t", now()},
        {"device", run.device},
        {"result", ResultTable::result(run)},
        {"first_error", isFailed ? textOrNull(withoutPrefix(run.detail)) : Json(nullptr)},
        {"class", isFailed ? textOrNull(run.errorClass) : Json(nullptr)},
        {"seconds", run.seconds},
        {"log", textOrNull(run.logPath)},
        {"out", textOrNull(run.outPath)},
    };
    if (run.serial) event["serial"] = *run.serial;
    if (run.loop) event["unit"] = run.unit;
    if (run.notRecorded) event["ledger"] = "pending";
    // Each comparison adds 0 or 1, also when the stream is already broken.
    programmed += run.state == RunRecord::State::Programmed;
    failed += run.state == RunRecord::State::Failed;
    stopped += run.state == RunRecord::State::Stopped;
    // Error texts and paths may hold bytes that are not UTF-8; the default handler would throw on
    // them, this one substitutes them.
    write(event.dump(-1, ' ', false, Json::error_handler_t::replace));
    reported.push_back(run.device);
}

void EventsView::close(const std::vector<RunRecord>& runs) {
    for (const auto& run : runs) {
        if (std::find(reported.begin(), reported.end(), run.device) == reported.end())
            finished(run);  // never started
    }
    const Json event = {{"event", "gang_end"}, {"t", now()},         {"programmed", programmed},
                        {"failed", failed},    {"stopped", stopped}, {"seconds", now()}};
    write(event.dump());
}
