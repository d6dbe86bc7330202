#include "LiveView.h"

#include <algorithm>

#include "ResultTable.h"

namespace {

const char* const CLEAR_LINE = "\r\x1b[2K";

}  // namespace

std::string LiveView::line(const RunRecord& run, size_t nameWidth) {
    std::string text =
        run.name + std::string(nameWidth > run.name.size() ? nameWidth - run.name.size() : 0, ' ') +
        "  ";
    if (run.loop) {
        text += std::to_string(run.programmedUnits) + " programmed, " +
                std::to_string(run.failedUnits) + " failed  ";
    }
    if (run.serial && run.state != RunRecord::State::Waiting)
        text += "#" + std::to_string(*run.serial) + " ";
    switch (run.state) {
        case RunRecord::State::Waiting:
            return text + (run.loop ? "waiting for a board" : "waiting");
        case RunRecord::State::Running:
            text += "[" + std::to_string(run.step) + "/" + std::to_string(run.steps) + "] ";
            text += run.currentLine.empty() ? "starting" : run.currentLine;
            text += " (" + ResultTable::seconds(run.lineSeconds) + ")";
            if (run.total > 0)
                text +=
                    " " + std::to_string(static_cast<unsigned>(100.0 * run.done / run.total)) + "%";
            return text;
        case RunRecord::State::Programmed:
        case RunRecord::State::Failed:
        case RunRecord::State::Stopped:
            text += ResultTable::shownResult(run) + " (" + ResultTable::seconds(run.seconds) + ")";
            if (!run.recording.empty()) text += " recording: " + run.recording;
            return run.detail.empty() ? text : text + " " + run.detail;
    }
    return text;
}

void LiveView::refresh(const std::vector<RunRecord>& runs) {
    size_t width = 0;
    for (const auto& run : runs) width = std::max(width, run.name.size());
    std::string frame;
    if (drawn > 0) frame += "\x1b[" + std::to_string(drawn) + "A";  // back to the first line drawn
    const size_t room =
        columns > 1 ? columns - 1 : 1;  // the last column would wrap on some terminals
    for (const auto& run : runs) {
        std::string text = line(run, width);
        if (text.size() > room) text.resize(room);
        frame += CLEAR_LINE + text + "\n";
    }
    out << frame << std::flush;
    drawn = runs.size();
}

void LiveView::close(const std::vector<RunRecord>& runs) {
    refresh(runs);
    out << std::endl;
}
