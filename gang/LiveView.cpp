/*
 * Draws the state of a gang's runs on a terminal as a block with one row per run, rewritten in
 * place with ANSI escape sequences. refresh() composes each row through line(), moves the cursor
 * up over the rows it drew last and writes over them. The member drawn carries that row count
 * between calls: message() and close() set it to 0, so the next frame starts below their output
 * instead of over it. withOwnDevice() keeps no state and just rewrites the text of a script line.
 */
#include "LiveView.h"

#include <algorithm>
#include <cctype>

#include "ResultTable.h"

namespace {

// Goes back to the first column and erases the whole row; otherwise a shorter text would leave the
// tail of the longer one before it.
const char* const CLEAR_LINE = "\r\x1b[2K";

bool startsWithNoCase(const std::string& text, size_t at, const std::string& word) {
    if (text.size() < at + word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) !=
            std::tolower(static_cast<unsigned char>(word[i])))
            return false;
    }
    return true;
}

}  // namespace

// Copies the line word by word, blanks and commas as they are, and swaps each word that begins
// with /dev/tty for the device. For /dev/ttyUSB1, "MODE /dev/ttyS0, 9600" becomes "MODE
// /dev/ttyUSB1, 9600"; with no such word the device is added at the end. "MODEL" does not count as
// MODE: a blank, tab, comma, hyphen or the line's end must follow.
std::string LiveView::withOwnDevice(const std::string& line, const std::string& device) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || !startsWithNoCase(line, start, "MODE") ||
        (start + 4 < line.size() && line.find_first_of(" \t,-", start + 4) != start + 4))
        return line;
    // The device words of the line, as trelvo's MODE finds them: each begins with /dev/tty.
    std::string shown;
    bool replaced = false;
    size_t at = 0;
    while (at < line.size()) {
        const size_t word = line.find_first_not_of(" \t,", at);
        if (word == std::string::npos) {
            shown += line.substr(at);
            break;
        }
        shown += line.substr(at, word - at);
        const size_t end = std::min(line.find_first_of(" \t,", word), line.size());
        if (startsWithNoCase(line, word, "/dev/tty")) {
            shown += device;
            replaced = true;
        } else {
            shown += line.substr(word, end - word);
        }
        at = end;
    }
    return replaced ? shown : shown + " " + device;
}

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
            // A total of 0 shows no percentage, which also avoids dividing by it. The cast drops
            // the fraction: 2 of 3 shows 66%.
            if (run.total > 0)
                text +=
                    " " + std::to_string(static_cast<unsigned>(100.0 * run.done / run.total)) + "%";
            return text;
        case RunRecord::State::Programmed:
        case RunRecord::State::Failed:
        case RunRecord::State::Stopped:
            // A run that never started has no time, as in the closing table.
            text += ResultTable::shownResult(run);
            if (run.started) text += " (" + ResultTable::seconds(run.seconds) + ")";
            if (!run.recording.empty()) text += " recording: " + run.recording;
            return run.detail.empty() ? text : text + " " + run.detail;
    }
    return text;
}

void LiveView::refresh(const std::vector<RunRecord>& runs) {
    size_t width = 0;
    for (const auto& run : runs) width = std::max(width, run.name.size());
    std::string frame;
    // Left out when nothing is drawn, because terminals take a count of 0 as 1 and would move up
    // into a row above the block.
    if (drawn > 0) frame += "\x1b[" + std::to_string(drawn) + "A";  // back to the first line drawn
    const size_t room =
        columns > 1 ? columns - 1 : 1;  // the last column would wrap on some terminals
    for (const auto& run : runs) {
        std::string text = line(run, width);
        // A text that wrapped would take two rows, and the next move up by drawn would stop short
        // of the block's first row.
        if (text.size() > room) text.resize(room);
        frame += CLEAR_LINE + text + "\n";
    }
    out << frame << std::flush;
    drawn = runs.size();
}

void LiveView::message(const std::string& line) {
    std::string text;
    if (drawn > 0) text += "\x1b[" + std::to_string(drawn) + "A";
    out << text << "\r\x1b[J" << line << "\n" << std::flush;  // the old lines are cleared
    drawn = 0;
}

void LiveView::close(const std::vector<RunRecord>& runs) {
    refresh(runs);
    out << std::endl;
    drawn = 0;  // the last frame stays; a message after it goes below
}
