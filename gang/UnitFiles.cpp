/*
 * Holds the paths in a queue under one mutex: add() drops the oldest entry once the limit is
 * passed, and find() returns a copy, which stays valid when its entry is dropped.
 */
#include "UnitFiles.h"

void UnitFiles::add(unsigned unit, const std::string& log, const std::string& output) {
    const std::lock_guard<std::mutex> hold(mutex);
    entries.push_back({unit, log, output});
    if (entries.size() > KEPT_UNITS) entries.pop_front();
}

std::optional<std::string> UnitFiles::find(unsigned unit, Kind kind) const {
    const std::lock_guard<std::mutex> hold(mutex);
    for (const auto& entry : entries) {
        if (entry.unit != unit) continue;
        const std::string& path = kind == Kind::Log ? entry.log : entry.output;
        if (path.empty()) return std::nullopt;
        return path;
    }
    return std::nullopt;
}
