#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

// The log and console output of each unit of this run, by the unit's number on the page, so
// the page serves a file only when it belongs to one of them. Keeps the newest units only.
// Written by the gang's loop, read by the page's thread.
class UnitFiles {
public:
    static constexpr size_t KEPT_UNITS = 1000;
    enum class Kind { Log, Output };

    void add(unsigned unit, const std::string& log, const std::string& output);
    // The file's path; none when the unit is unknown or has no such file.
    std::optional<std::string> find(unsigned unit, Kind kind) const;

private:
    struct Entry {
        unsigned unit;
        std::string log;
        std::string output;
    };
    mutable std::mutex mutex;
    std::deque<Entry> entries;
};
