#pragma once

#include <ostream>
#include <string>

#include "GangView.h"

// For a terminal: one line per device, redrawn in place, with the script line each run is at
// and how far its transfer has come.
class LiveView : public GangView {
public:
    // `columns` is the terminal's width; lines are cut to fit so the redraw stays in place.
    LiveView(std::ostream& out, unsigned columns) : out(out), columns(columns) {}
    void started(const RunRecord&) override {}
    void finished(const RunRecord&) override {}
    void refresh(const std::vector<RunRecord>& runs) override;
    void close(const std::vector<RunRecord>& runs) override;
    // Printed above the lines redrawn in place; the next refresh draws them below it.
    void message(const std::string& line) override;

    // The line shown for one run, before cutting.
    static std::string line(const RunRecord& run, size_t nameWidth);
    // A script line as the run on `device` takes it: a MODE line names that device (the run's
    // TRELVO_DEVICE) where the script names its own; any other line as it is.
    static std::string withOwnDevice(const std::string& line, const std::string& device);

private:
    std::ostream& out;
    unsigned columns;
    size_t drawn = 0;  // lines on the screen from the last redraw
};
