#pragma once
// Small helpers shared by the end-to-end tests that run scripts against trelvo-sim.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/E2eHarness.h"
#include "e2e/ImageFiles.h"

namespace e2e {

struct ScriptOutput {
    std::string raw;   // with colour escapes
    std::string text;  // without them
    std::vector<std::string> lines;
};

// A run's output as text and lines.
inline ScriptOutput toOutput(const RunResult& run) {
    ScriptOutput out;
    out.raw = run.output;
    out.text = plain(run.output);
    std::string line;
    for (char c : out.text) {
        if (c == '\n') {
            out.lines.push_back(line);
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    if (!line.empty()) out.lines.push_back(line);
    return out;
}

// Writes `body` as `name` into `dir` and runs trelvo on it; `status` is the exit status the run
// must end with: 0 for a run that wrote no error line, 1 for one that did.
inline ScriptOutput runScript(const TempDir& dir, const std::string& name, const std::string& body,
                              int status = 0) {
    const auto run = runTrelvo({dir.write(name, body)});
    EXPECT_EQ(run.exitStatus, status);
    return toOutput(run);
}

// An environment variable for the runs started while it lives; each test is its own
// process, so nothing else sees it. A null value removes the variable.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name(name) {
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() { unsetenv(name); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name;
};

// The saved memory holds exactly the image (erased bytes read 0xFF). AssertionResult drops
// stream manipulators, so the numbers are formatted here.
inline ::testing::AssertionResult holdsExactly(const Memory& saved, const Memory& image) {
    for (const auto& [address, value] : image) {
        const auto it = saved.find(address);
        const uint8_t held = it == saved.end() ? 0xFF : it->second;
        if (held != value) {
            char text[64];
            std::snprintf(text, sizeof text, "at 0x%X: held 0x%02X, image 0x%02X", address, held,
                          value);
            return ::testing::AssertionFailure() << text;
        }
    }
    for (const auto& [address, value] : saved) {
        if (!image.count(address) && value != 0xFF) {
            char text[64];
            std::snprintf(text, sizeof text, "stray byte 0x%02X at 0x%X", value, address);
            return ::testing::AssertionFailure() << text;
        }
    }
    return ::testing::AssertionSuccess();
}

// The expected lines appear in this order (others may stand between them).
inline ::testing::AssertionResult linesInOrder(const ScriptOutput& out,
                                               const std::vector<std::string>& expected) {
    size_t at = 0;
    for (const auto& want : expected) {
        while (at < out.lines.size() && out.lines[at] != want) ++at;
        if (at == out.lines.size()) {
            return ::testing::AssertionFailure()
                   << "missing (in order): \"" << want << "\"\n--- output ---\n"
                   << out.text;
        }
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// The output ends with exactly these lines.
inline ::testing::AssertionResult endsWithLines(const ScriptOutput& out,
                                                const std::vector<std::string>& expected) {
    const bool fits = out.lines.size() >= expected.size() &&
                      std::equal(expected.begin(), expected.end(),
                                 out.lines.end() - static_cast<long>(expected.size()));
    if (fits) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "expected the output to end with:\n";
    for (const auto& line : expected) failure << "\"" << line << "\"\n";
    return failure << "--- output ---\n" << out.text;
}

inline int countLine(const ScriptOutput& out, const std::string& line) {
    int n = 0;
    for (const auto& l : out.lines) n += l == line;
    return n;
}

// The MODE line for a simulated target of the 16-bit (2xx) or 32-bit (R7xx) family.
inline std::string modeLine(const SimTarget& sim, const std::string& family = "2xx",
                            const std::string& rate = "115200") {
    return "MODE " + family + " UART " + rate + " " + sim.link() + "\n";
}

}  // namespace e2e
