#pragma once

#include <string>
#include <vector>

// Follows one run's console output as it grows: which script line it is at, and its first
// error line. trelvo echoes each script line without indent and indents its results with a
// tab; error lines hold "[ERROR_MESSAGE]" or "[ACK_ERROR_MESSAGE]".
class RunProgress {
public:
    explicit RunProgress(std::vector<std::string> scriptLines);

    // Takes the next piece of output; a line counts once its newline has arrived.
    void feed(const std::string& text);
    // The output has ended: a last line without newline counts too.
    void finish();

    // The script line last echoed, as echoed (trailing blanks removed); "" before the first.
    const std::string& currentLine() const { return current; }
    // Commands (lines that are neither empty nor comments) reached so far, and in the script.
    unsigned step() const { return reached; }
    unsigned steps() const { return commands; }
    // Incremented whenever the run moves to another script line.
    unsigned moves() const { return moveCount; }
    // The first error line, colour escapes and indent removed; "" when none.
    const std::string& firstError() const { return error; }
    // The last line that held anything, colour escapes and indent removed.
    const std::string& lastLine() const { return last; }

    // The text without the terminal's colour escapes (ESC [ ... letter).
    static std::string stripColour(const std::string& text);
    // The script's lines; throws std::runtime_error when it cannot be read.
    static std::vector<std::string> readScript(const std::string& path);

private:
    void takeLine(std::string line);
    bool matches(const std::string& echoed, size_t index) const;

    std::vector<std::string> script;
    std::vector<unsigned> stepAt;  // commands up to and including each script line
    unsigned commands = 0;
    size_t cursor = 0;  // next script line expected
    std::string pending;
    std::string current;
    unsigned reached = 0;
    unsigned moveCount = 0;
    std::string error;
    std::string last;
};
