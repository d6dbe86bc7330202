/*
 * Turns run records into plain text: a row for each device with a totals line, and a separate line
 * for void serial numbers. Both tables work the same way, with a first pass over the runs that
 * measures widths and adds up totals, then a second that prints the rows through a local lambda. A
 * shared helper pads the cells. Nothing is kept between calls, so a result depends on the
 * arguments alone.
 */
#include "ResultTable.h"

#include <algorithm>
#include <cstdio>

namespace {

// Text as wide as the column or wider comes back whole, so a long cell pushes its row out instead
// of being cut; the early return also keeps the unsigned subtraction below from wrapping.
std::string padded(const std::string& text, size_t width, bool right = false) {
    if (text.size() >= width) return text;
    const std::string fill(width - text.size(), ' ');
    return right ? fill + text : text + fill;
}

}  // namespace

std::string ResultTable::seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", value);
    return text;
}

std::string ResultTable::result(const RunRecord& run) {
    switch (run.state) {
        case RunRecord::State::Waiting:
            return "waiting";
        case RunRecord::State::Running:
            return "running";
        case RunRecord::State::Programmed:
            return "programmed";
        case RunRecord::State::Failed:
            return "failed";
        case RunRecord::State::Stopped:
            return "stopped";
    }
    // Reached only by a value outside the enum, since each enumerator returns above.
    return "failed";
}

std::string ResultTable::shownResult(const RunRecord& run) {
    return run.notRecorded ? result(run) + ", not recorded" : result(run);
}

std::string ResultTable::format(const std::vector<RunRecord>& runs) {
    // Columns: device, result, time (right-aligned), first error or how the run ended.
    // With serial numbers, a column for them after the result.
    const std::string headDevice = "Device", headResult = "Result", headTime = "Time",
                      headDetail = "Error", headSerial = "Serial";
    size_t wDevice = headDevice.size(), wResult = headResult.size(), wTime = headTime.size(),
           wSerial = headSerial.size();
    bool serials = false;
    // Filled in the order of runs, so index i in times and numbers belongs to runs[i] in the
    // second pass.
    std::vector<std::string> times;
    std::vector<std::string> numbers;
    size_t programmed = 0;
    for (const auto& run : runs) {
        // One run with a serial is enough to show the column; runs without one then hold "-" in
        // it.
        serials |= run.serial.has_value();
        numbers.push_back(run.serial ? std::to_string(*run.serial) : "-");
        wSerial = std::max(wSerial, numbers.back().size());
        times.push_back(run.started ? seconds(run.seconds) : "-");
        wDevice = std::max(wDevice, run.name.size());
        wResult = std::max(wResult, shownResult(run).size());
        wTime = std::max(wTime, times.back().size());
        // The comparison adds 1 or 0; a programmed run that is not yet recorded counts as well.
        programmed += run.state == RunRecord::State::Programmed;
    }
    // With widths 7, 10 and 6 and no serials, a row reads "ttyUSB0  programmed  12.3 s". The
    // detail comes last and unpadded, so its length affects no column.
    const auto row = [&](const std::string& device, const std::string& res,
                         const std::string& serial, const std::string& time,
                         const std::string& detail) {
        std::string line = padded(device, wDevice) + "  " + padded(res, wResult) + "  ";
        if (serials) line += padded(serial, wSerial, true) + "  ";
        line += padded(time, wTime, true);
        if (!detail.empty()) line += "  " + detail;
        return line + "\n";
    };
    std::string table = row(headDevice, headResult, headSerial, headTime, headDetail);
    for (size_t i = 0; i < runs.size(); ++i) {
        table += row(runs[i].name, shownResult(runs[i]), numbers[i], times[i], runs[i].detail);
    }
    table += std::to_string(programmed) + " of " + std::to_string(runs.size()) + " programmed\n";
    return table;
}

std::string ResultTable::voidSerials(const std::string& store,
                                     const std::vector<std::uint64_t>& numbers) {
    if (numbers.empty()) return "";
    std::string list;
    // Each pass takes one stretch of consecutive numbers: for 3, 4, 5, 9 j moves from 0 to 2,
    // giving "3-5", then i becomes 3 and "9" stands alone. Only neighbours are compared, so ranges
    // form only where the numbers come in ascending order.
    for (size_t i = 0; i < numbers.size();) {
        size_t j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
        list += (list.empty() ? "" : ", ") + std::to_string(numbers[i]);
        if (j > i) list += "-" + std::to_string(numbers[j]);
        i = j + 1;
    }
    return "Void serial numbers in " + store +
           " (their units may hold them; never handed out again): " + list + "\n";
}

std::string ResultTable::loopFormat(const std::vector<RunRecord>& runs) {
    // Columns: device, units programmed, failed and stopped while they ran (right-aligned),
    // then how the slot ended when no unit ever started on it.
    const std::string headDevice = "Device", headProgrammed = "Programmed", headFailed = "Failed",
                      headStopped = "Stopped";
    // The count columns are as wide as their headings, so only the device names need measuring.
    size_t wDevice = headDevice.size();
    unsigned programmed = 0, failed = 0, stopped = 0;
    for (const auto& run : runs) {
        wDevice = std::max(wDevice, run.name.size());
        programmed += run.programmedUnits;
        failed += run.failedUnits;
        stopped += run.stoppedUnits;
    }
    const auto row = [&](const std::string& device, const std::string& done,
                         const std::string& bad, const std::string& halted,
                         const std::string& detail) {
        std::string line = padded(device, wDevice) + "  " +
                           padded(done, headProgrammed.size(), true) + "  " +
                           padded(bad, headFailed.size(), true) + "  " +
                           padded(halted, headStopped.size(), true);
        if (!detail.empty()) line += "  " + detail;
        return line + "\n";
    };
    std::string table = row(headDevice, headProgrammed, headFailed, headStopped, "");
    for (const auto& run : runs) {
        // Both tests are needed: a slot stopped after it had started is Stopped too, but its row
        // ends with the counts.
        const bool neverStarted = run.state == RunRecord::State::Stopped && !run.started;
        table += row(run.name, std::to_string(run.programmedUnits), std::to_string(run.failedUnits),
                     std::to_string(run.stoppedUnits),
                     neverStarted ? result(run) + " " + run.detail : "");
    }
    return table + std::to_string(programmed) + " programmed, " + std::to_string(failed) +
           " failed, " + std::to_string(stopped) + " stopped\n";
}
