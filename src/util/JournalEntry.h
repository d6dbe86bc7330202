#pragma once
// One unit's line of the traceability journal, as the program and the gang runner both
// write it. Header only, beside JournalAppend.h.

#include <unistd.h>

#include <climits>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/TextEscape.h"

namespace journal {

struct Image {
    std::string file;
    std::string sha256;
};

struct Entry {
    std::time_t started = 0;  // when the unit's run began
    std::string station;      // host name
    std::string device;       // as given
    std::string resolved;     // what it links to; the device itself when no link
    std::string script;
    std::vector<Image> images;
    std::optional<std::string> unitData;  // as TRELVO_UNIT_DATA gives it
    std::optional<unsigned long long> serial;
    std::string result;  // "programmed", "failed" or "stopped"
    std::optional<std::string> firstError;
    std::optional<std::string> errorClass;
    double seconds = 0;
    std::optional<std::string> log;
    std::optional<std::string> out;
};

// UTC, ISO 8601 to the second: 2026-12-21T07:30:05Z.
inline std::string isoTime(std::time_t when) {
    std::tm parts{};
    ::gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

inline std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return "";
    }
    return name;
}

// The program shows an absolute name with two leading slashes; a record gives the plain path.
inline std::string plainPath(std::string path) {
    while (path.compare(0, 2, "//") == 0) path.erase(0, 1);
    return path;
}

// The entry's fields in a fixed order, for a caller that adds its own behind them.
inline nlohmann::ordered_json json(const Entry& entry) {
    auto orNull = [](const auto& value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json images = nlohmann::ordered_json::array();
    for (const Image& image : entry.images) {
        images.push_back({{"file", plainPath(image.file)}, {"sha256", image.sha256}});
    }
    return {
        {"time", isoTime(entry.started)},
        {"station", entry.station},
        {"device", entry.device},
        {"resolved", entry.resolved},
        {"script", entry.script},
        {"images", images},
        {"unit_data", orNull(entry.unitData)},
        {"serial", orNull(entry.serial)},
        {"result", entry.result},
        {"first_error", orNull(entry.firstError)},
        {"class", orNull(entry.errorClass)},
        {"seconds", entry.seconds},
        {"log", entry.log ? nlohmann::ordered_json(plainPath(*entry.log)) : nullptr},
        {"out", entry.out ? nlohmann::ordered_json(plainPath(*entry.out)) : nullptr},
    };
}

// Fields as one JSON line (no newline). A name or message that is not UTF-8 keeps its bytes,
// escaped (\xHH, a backslash as \\): a journal line is never lost to a stray byte, nor is
// what the byte was.
inline std::string line(const nlohmann::ordered_json& fields) {
    return text_escape::invalidUtf8EscapedJson(fields).dump(
        -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The entry as one JSON line.
inline std::string line(const Entry& entry) { return line(json(entry)); }

}  // namespace journal
