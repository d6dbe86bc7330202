/*
 * Works out how far a run has come by matching its echoed lines against the script in order.
 * Output is cut into whole lines, with the unfinished rest kept in `pending`; each line is
 * stripped of colour, checked for an error and then looked up from `cursor` on. The cursor only
 * moves forward, which tells repeated script lines apart. finish has to follow the last feed, or a
 * final line without newline is lost.
 */
#include "RunProgress.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

#include "util/MessagePrefix.h"

namespace {

std::string trimEnd(std::string text) {
    const size_t end = text.find_last_not_of(" \t\r");
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

std::string trimStart(const std::string& text) {
    const size_t start = text.find_first_not_of(" \t");
    return start == std::string::npos ? "" : text.substr(start);
}

bool isCommandLine(const std::string& line) {
    // Only "//" in the first column makes a comment; an indented one counts as a command.
    return !trimStart(line).empty() && line.rfind("//", 0) != 0;
}

bool isModeLine(const std::string& line) {
    // The word ends at a blank, comma or dash, so "mode,1" and "MODE-x" both count.
    std::string word = line.substr(0, line.find_first_of(" \t,-"));
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return word == "MODE";
}

}  // namespace

RunProgress::RunProgress(std::vector<std::string> scriptLines) : script(std::move(scriptLines)) {
    for (auto& line : script) {
        line = trimEnd(line);
        commands += isCommandLine(line);
        // Lines that are no commands repeat the count before them: a comment, a command, a blank
        // line and a command give 0, 1, 1, 2.
        stepAt.push_back(commands);
    }
}

void RunProgress::feed(const std::string& text) {
    pending += text;
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        takeLine(pending.substr(start, end - start));
    }
    pending.erase(0, start);
}

void RunProgress::finish() {
    if (!pending.empty()) takeLine(pending);
    pending.clear();
}

bool RunProgress::matches(const std::string& echoed, size_t index) const {
    const std::string& line = script[index];
    if (echoed == line) return true;
    // trelvo may echo a MODE line with the device it was given in place of the written one.
    return isModeLine(line) && isModeLine(echoed);
}

void RunProgress::takeLine(std::string raw) {
    const std::string line = trimEnd(stripColour(raw));
    const std::string shown = trimStart(line);
    if (!shown.empty()) last = shown;
    // Stands before the return for indented lines, so errors among the results are found too.
    // Later errors do not replace the first.
    if (error.empty() && (line.find(message_prefix::ERROR) != std::string::npos ||
                          line.find(message_prefix::ACK_ERROR) != std::string::npos)) {
        error = shown;
    }
    if (line.empty() || line[0] == '\t') return;  // results are indented; blank lines say nothing
    // Script lines that were not echoed are skipped over. A line that matches nothing ahead
    // changes neither cursor nor step.
    for (size_t i = cursor; i < script.size(); ++i) {
        if (!matches(line, i)) continue;
        cursor = i + 1;
        if (isCommandLine(script[i])) {
            current = line;
            reached = stepAt[i];
            ++moveCount;
        }
        return;
    }
}

std::string RunProgress::stripColour(const std::string& text) {
    std::string plain;
    plain.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            // An escape sequence without its final letter swallows the rest of the text.
            size_t end = i + 2;
            while (end < text.size() && !(text[end] >= '@' && text[end] <= '~')) ++end;
            i = end;  // past the final letter
            continue;
        }
        plain.push_back(text[i]);
    }
    return plain;
}

std::vector<std::string> RunProgress::readScript(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; in && std::getline(in, line);) lines.push_back(line);
    // A file that cannot be opened never reaches its end, so this one test covers both a failed
    // open and a failed read.
    if (!in.eof())
        throw std::runtime_error("[ERROR_MESSAGE]The script '" + path + "' cannot be read");
    return lines;
}
