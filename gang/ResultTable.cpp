#include "ResultTable.h"

#include <algorithm>
#include <cstdio>

namespace {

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
    std::vector<std::string> times;
    std::vector<std::string> numbers;
    size_t programmed = 0;
    for (const auto& run : runs) {
        serials |= run.serial.has_value();
        numbers.push_back(run.serial ? std::to_string(*run.serial) : "-");
        wSerial = std::max(wSerial, numbers.back().size());
        times.push_back(run.started ? seconds(run.seconds) : "-");
        wDevice = std::max(wDevice, run.name.size());
        wResult = std::max(wResult, shownResult(run).size());
        wTime = std::max(wTime, times.back().size());
        programmed += run.state == RunRecord::State::Programmed;
    }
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

std::string ResultTable::loopFormat(const std::vector<RunRecord>& runs) {
    const std::string headDevice = "Device", headProgrammed = "Programmed", headFailed = "Failed";
    size_t wDevice = headDevice.size();
    unsigned programmed = 0, failed = 0;
    for (const auto& run : runs) {
        wDevice = std::max(wDevice, run.name.size());
        programmed += run.programmedUnits;
        failed += run.failedUnits;
    }
    const auto row = [&](const std::string& device, const std::string& done,
                         const std::string& bad) {
        return padded(device, wDevice) + "  " + padded(done, headProgrammed.size(), true) + "  " +
               padded(bad, headFailed.size(), true) + "\n";
    };
    std::string table = row(headDevice, headProgrammed, headFailed);
    for (const auto& run : runs) {
        table +=
            row(run.name, std::to_string(run.programmedUnits), std::to_string(run.failedUnits));
    }
    return table + std::to_string(programmed) + " programmed, " + std::to_string(failed) +
           " failed\n";
}
