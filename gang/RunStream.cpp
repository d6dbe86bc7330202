/*
 * Cuts incoming text into lines and turns each JSON event into the run's current state, which the
 * accessors hand out. The constructor numbers the script's commands first, feed gathers pieces in
 * pending until a newline completes a line, and takeLine applies that line's event; finish handles
 * what is left when the stream ends. Fields are type-checked before they are read, so an ill-typed
 * value gives a default or is skipped instead of throwing.
 */
#include "RunStream.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace {

// No event comes near this; a longer line is not one of trelvo's and is dropped.
constexpr size_t MAX_LINE_BYTES = 1 << 20;

using Json = nlohmann::json;

// A comment is one wherever its "//" stands after blanks, as trelvo takes it.
bool isCommandLine(const std::string& line) {
    const size_t start = line.find_first_not_of(" \t\r");
    return start != std::string::npos && line.compare(start, 2, "//") != 0;
}

std::string text(const Json& object, const char* field) {
    const auto at = object.find(field);
    return at != object.end() && at->is_string() ? at->get<std::string>() : "";
}

// A count of bytes or a line number; anything else (negative, fractional, text) is none.
bool count(const Json& object, const char* field, std::uint64_t& value) {
    const auto at = object.find(field);
    if (at == object.end() || !at->is_number_unsigned()) return false;
    value = at->get<std::uint64_t>();
    return true;
}

}  // namespace

RunStream::RunStream(const std::vector<std::string>& scriptLines) {
    for (const auto& line : scriptLines) {
        // Comments and blank lines repeat the count before them: "// x", "", "erase", "write" give
        // 0, 0, 1, 2.
        commands += isCommandLine(line);
        stepAt.push_back(commands);
    }
}

void RunStream::feed(const std::string& text) {
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        // The length is checked before the append, so an oversized line is dropped even when it
        // arrives whole in one piece. The newline then clears the flag, and the next line starts
        // afresh.
        if (!overlong && pending.size() + (end - start) <= MAX_LINE_BYTES) {
            pending.append(text, start, end - start);
            takeLine(pending);
        }
        pending.clear();
        overlong = false;
    }
    if (overlong) return;
    pending.append(text, start, std::string::npos);
    if (pending.size() > MAX_LINE_BYTES) {
        pending.clear();
        overlong = true;
    }
}

void RunStream::finish() {
    if (!overlong && !pending.empty()) takeLine(pending);
    pending.clear();
    overlong = false;
}

void RunStream::takeLine(const std::string& line) {
    // With exceptions off, broken JSON gives a discarded value, which is no object.
    const Json event = Json::parse(line, nullptr, false);
    if (!event.is_object()) return;  // not JSON, or not an event
    const std::string name = text(event, "event");
    if (name == "run_begin") {
        const auto v = event.find("v");
        streamVersion = v != event.end() && v->is_number_integer() ? v->get<int>() : -1;
    } else if (name == "step_begin") {
        std::uint64_t index = 0;
        if (count(event, "index", index) && index >= 1 && index <= stepAt.size()) {
            // The index counts script lines from 1, so with stepAt holding 0, 0, 1, 2 an index of
            // 4 gives step 2.
            reached = stepAt[index - 1];
        } else if (reached < commands) {
            ++reached;  // a step the script does not show; still one more
        }
        current = text(event, "text");
        if (current.empty()) current = text(event, "command");
        doneBytes = totalBytes = 0;
        ++moveCount;
    } else if (name == "progress") {
        std::uint64_t done = 0, total = 0;
        // Both values are taken or neither, so doneBytes never exceeds totalBytes.
        if (count(event, "done", done) && count(event, "total", total) && done <= total) {
            doneBytes = done;
            totalBytes = total;
        }
    } else if (name == "image") {
        imageList.emplace_back(text(event, "file"), text(event, "sha256"));
    } else if (name == "run_end") {
        ending.seen = true;
        ending.result = text(event, "result");
        const auto exit = event.find("exit");
        ending.exit = exit != event.end() && exit->is_number_integer() ? exit->get<int>() : -1;
        ending.firstError = text(event, "first_error");
        ending.errorClass = text(event, "class");
        ending.log = text(event, "log");
    }
}

std::vector<std::string> RunStream::readScript(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; in && std::getline(in, line);) lines.push_back(line);
    // A file that never opened leaves eof unset, while reading to the end sets it, even for an
    // empty file.
    if (!in.eof())
        throw std::runtime_error("[ERROR_MESSAGE]The script '" + path + "' cannot be read");
    return lines;
}
