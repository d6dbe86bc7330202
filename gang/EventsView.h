#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GangView.h"
#include "util/UniqueFd.h"

// The gang's own event stream: a JSON object per line, each written whole as it happens, one
// device_end per device and a closing gang_end.
class EventsView : public GangView {
public:
    using Report = std::function<void(const std::string&)>;

    // Creates or replaces the file `path` (or opens the pipe, waiting for its reader).
    // Throws std::runtime_error when it cannot. The first write that fails is told to
    // `report` as an error line naming the file; nothing more is written after it.
    static std::unique_ptr<EventsView> open(const std::string& path, Report report = nullptr);
    explicit EventsView(UniqueFd fd, std::string path = "", Report report = nullptr);

    void started(const RunRecord&) override {}
    void finished(const RunRecord& run) override;
    void refresh(const std::vector<RunRecord>&) override {}
    void close(const std::vector<RunRecord>& runs) override;

private:
    double now() const;
    void write(const std::string& line);

    UniqueFd fd;
    std::string path;
    Report report;
    std::chrono::steady_clock::time_point begin = std::chrono::steady_clock::now();
    std::vector<std::string> reported;  // devices whose device_end is written
    bool broken = false;                // a write failed; the rest is not written
    unsigned programmed = 0;            // device_end events by result (a slot's every unit)
    unsigned failed = 0;
    unsigned stopped = 0;
};
