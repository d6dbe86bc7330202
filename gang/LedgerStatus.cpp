#include "LedgerStatus.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using Table = std::vector<std::vector<std::string>>;

// Columns padded to their widest cell, two blanks apart, each line indented.
std::string columns(const Table& rows) {
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    std::string text;
    for (const auto& row : rows) {
        std::string line = " ";
        for (size_t i = 0; i < row.size(); ++i) {
            line += " " + row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 1, ' ');
        }
        text += line + "\n";
    }
    return text;
}

std::string numberOr(const std::optional<std::uint64_t>& value, const std::string& none) {
    return value ? std::to_string(*value) : none;
}

}  // namespace

std::string LedgerStatus::report(LineLedger& ledger) {
    std::string text = "Ledger " + ledger.shown() + "\n";
    if (!ledger.exists()) return text + "  No ledger here yet: the first station run makes it.\n";

    text += "\nRanges\n";
    Table ranges{{"Range", "First", "Last", "Format", "Next", "Committed", "Released", "Void",
                  "Made by"}};
    for (const auto& r : ledger.ranges()) {
        ranges.push_back({r.range.name, std::to_string(r.range.first), std::to_string(r.range.last),
                          r.range.format, numberOr(r.next, "none left"), std::to_string(r.committed),
                          std::to_string(r.released), std::to_string(r.voided), r.createdBy});
    }
    text += ranges.size() > 1 ? columns(ranges) : "  none\n";

    const auto holders = ledger.holders();
    for (const bool voided : {false, true}) {
        text += voided ? "\nVoid reservations (the lease ran out; never handed out again)\n"
                       : "\nHeld now\n";
        Table rows{{"Station", "Pid", "Unit", "Since", "Range", "Number"}};
        for (const auto& h : holders) {
            if (h.voided != voided) continue;
            rows.push_back({h.station, std::to_string(h.pid), h.unitId, h.since,
                            h.range.empty() ? "-" : h.range, numberOr(h.serial, "-")});
        }
        text += rows.size() > 1 ? columns(rows) : "  none\n";
    }

    text += "\nToday per station\n";
    Table today{{"Station", "Programmed", "Failed", "Stopped", "Yield"}};
    for (const auto& t : ledger.stationTotalsToday()) {
        std::string yield = "-";
        if (const auto y = t.yield()) {
            char percent[16];
            std::snprintf(percent, sizeof percent, "%.1f%%", 100.0 * *y);
            yield = percent;
        }
        today.push_back({t.station, std::to_string(t.programmed), std::to_string(t.failed),
                         std::to_string(t.stopped), yield});
    }
    text += today.size() > 1 ? columns(today) : "  none\n";

    text += "\nLast units\n";
    Table last{{"Time", "Station", "Device", "Range", "Serial", "Result", "Unit"}};
    for (const auto& u : ledger.lastUnits(LAST_UNITS)) {
        last.push_back({u.time, u.station, u.device, u.range.empty() ? "-" : u.range,
                        numberOr(u.serial, "-"), u.result, u.unitId});
    }
    text += last.size() > 1 ? columns(last) : "  none\n";
    return text;
}
