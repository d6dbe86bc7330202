#pragma once
// Small helpers shared by the end-to-end tests that run scripts against trelvo-sim.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/E2eHarness.h"

namespace e2e {

struct ScriptOutput {
    std::string raw;    // with colour escapes
    std::string text;   // without them
    std::vector<std::string> lines;
};

// Writes `body` as `name` into `dir` and runs trelvo on it.
inline ScriptOutput runScript(const TempDir& dir, const std::string& name, const std::string& body) {
    const auto run = runTrelvo({dir.write(name, body)});
    EXPECT_EQ(run.exitStatus, 0);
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

// The expected lines appear in this order (others may stand between them).
inline ::testing::AssertionResult linesInOrder(const ScriptOutput& out,
                                               const std::vector<std::string>& expected) {
    size_t at = 0;
    for (const auto& want : expected) {
        while (at < out.lines.size() && out.lines[at] != want) ++at;
        if (at == out.lines.size()) {
            return ::testing::AssertionFailure() << "missing (in order): \"" << want
                                                 << "\"\n--- output ---\n" << out.text;
        }
        ++at;
    }
    return ::testing::AssertionSuccess();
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
