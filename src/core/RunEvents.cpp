#include "core/RunEvents.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "util/MessagePrefix.h"

namespace {

using Json = nlohmann::ordered_json;

// The length test comes first because std::equal reads prefix.size() characters from text without
// checking its end.
bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
}

// An empty string becomes JSON null, so the field stays present.
Json textOrNull(const std::string& text) { return text.empty() ? Json() : Json(text); }

}  // namespace

RunEvents::RunEvents() : start(Clock::now()) {}

RunEvents::RunEvents(const std::string& path)
    : stream(EventStream::open(path, Clock::now())), start(Clock::now()) {}

RunEvents::~RunEvents() = default;

// Returns nullptr for None. Callers must test for that before building a JSON value from it.
const char* RunEvents::className(ErrorClass errorClass) {
    switch (errorClass) {
        case ErrorClass::Link:
            return "link";
        case ErrorClass::Access:
            return "access";
        case ErrorClass::Verify:
            return "verify";
        case ErrorClass::Input:
            return "input";
        case ErrorClass::Refused:
            return "refused";
        case ErrorClass::Usage:
            return "usage";
        case ErrorClass::None:
            break;
    }
    return nullptr;
}

// Tabs go first, so that a prefix behind leading tabs is still found at the start. At most one
// prefix is removed, in any letter case.
std::string RunEvents::plainError(const std::string& line) {
    std::string text = line;
    text.erase(std::remove(text.begin(), text.end(), '\t'), text.end());
    for (const std::string& prefix : {message_prefix::ERROR, message_prefix::ACK_ERROR}) {
        if (startsWithNoCase(text, prefix)) {
            text.erase(0, prefix.size());
            break;
        }
    }
    return text;
}

void RunEvents::runBegin(const std::string& program, bool cliMode, const std::string& script,
                         const std::vector<std::string>& args, const std::string& device,
                         const std::string& unitData) {
    if (!stream) return;
    Json fields;
    fields["v"] = SCHEMA_VERSION;
    fields["program"] = program;
    fields["mode"] = cliMode ? "cli" : "script";
    // The event carries either args or script, never both.
    if (cliMode) {
        fields["args"] = args;
    } else {
        fields["script"] = script;
    }
    fields["device"] = textOrNull(device);
    fields["pid"] = static_cast<long>(::getpid());
    if (!unitData.empty()) fields["unit_data"] = unitData;  // no secret: shown as written
    stream->emit("run_begin", fields);
}

void RunEvents::stepBegin(unsigned index, const std::string& command, const std::string& text) {
    stepIndex = index;
    stepCommand = command;
    stepStart = Clock::now();
    // Lets the new step's first progress call through, however recently the previous step sent
    // one.
    progressSent = false;
    if (!stream) return;
    stream->emit("step_begin", Json{{"index", index}, {"command", command}, {"text", text}});
}

void RunEvents::progress(uint64_t done, uint64_t total) {
    if (!stream) return;
    const auto now = Clock::now();
    const bool last = done >= total;
    // The interval runs from the last event sent, as dropped calls leave lastProgress alone. With
    // calls at 0, 150 and 210 ms, the first and third go out. A total of 0 counts as last, so it
    // is never held back.
    if (progressSent && !last &&
        now - lastProgress < std::chrono::milliseconds(PROGRESS_INTERVAL_MS)) {
        return;
    }
    lastProgress = now;
    progressSent = true;
    stream->emit("progress", Json{{"index", stepIndex}, {"done", done}, {"total", total}});
}

void RunEvents::stepEnd(const Outcome& outcome) {
    if (!outcome.ok()) noteFailure(outcome.error, outcome.errorClass);
    if (!stream) return;
    Json fields;
    fields["index"] = stepIndex;
    fields["command"] = stepCommand;
    fields["ok"] = outcome.ok();
    fields["error"] = outcome.ok() ? Json() : Json(plainError(outcome.error));
    const char* errorClass = outcome.ok() ? nullptr : className(outcome.errorClass);
    fields["class"] = errorClass ? Json(errorClass) : Json();
    fields["bytes"] = outcome.bytes;
    fields["seconds"] = std::chrono::duration<double>(Clock::now() - stepStart).count();
    if (stepCommand == "CRC_CHECK" || stepCommand == "CRC_CHECK_32") {
        fields["crc"] =
            Json{{"expected", outcome.crcExpected ? Json(*outcome.crcExpected) : Json()},
                 {"calculated", outcome.crcCalculated ? Json(*outcome.crcCalculated) : Json()}};
    }
    if (!outcome.file.empty()) {
        fields["file"] = outcome.file;
        fields["complete"] = outcome.complete;
    }
    if (outcome.segments) {
        fields["skipped"] = outcome.segments->skipped;
        fields["erased"] = outcome.segments->erased;
        fields["written"] = outcome.segments->written;
    }
    stream->emit("step_end", fields);
}

void RunEvents::image(const std::string& file, const std::string& format, uint64_t bytes,
                      const std::string& sha256) {
    // Depends on keepImages having been called earlier: images reported before that are not kept.
    // A file reported twice is listed twice.
    if (imagesKept) seenImages.push_back({file, sha256});
    if (!stream) return;
    stream->emit("image",
                 Json{{"file", file}, {"format", format}, {"bytes", bytes}, {"sha256", sha256}});
}

void RunEvents::noteFailure(const std::string& line, ErrorClass errorClass) {
    // An empty firstError marks a run without failure, so an empty line is ignored. Storing it
    // would set a class with no error to go with it.
    if (!firstError.empty() || line.empty()) return;
    firstError = line;
    firstClass = errorClass;
}

// Reports the failure noted so far, so it has to follow the last stepEnd or noteFailure. The
// result, exit status and error count are taken from the caller as given and not checked against
// that failure.
void RunEvents::runEnd(const std::string& result, int exitStatus, unsigned errors,
                       const std::string& logPath) {
    if (!stream) return;
    Json fields;
    fields["result"] = result;
    fields["exit"] = exitStatus;
    fields["errors"] = errors;
    fields["first_error"] = firstError.empty() ? Json() : Json(plainError(firstError));
    const char* errorClass = firstError.empty() ? nullptr : className(firstClass);
    fields["class"] = errorClass ? Json(errorClass) : Json();
    // Steady clock time since construction, not since runBegin, so work between the two is
    // counted.
    fields["seconds"] = std::chrono::duration<double>(Clock::now() - start).count();
    fields["log"] = textOrNull(logPath);
    stream->emit("run_end", fields);
}
