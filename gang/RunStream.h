#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Follows one run's event stream (JSON objects, one a line) as it arrives: the step it is at,
// the progress of a transfer, and its result. Lines that are not JSON objects, unknown events
// and fields of an unexpected type are ignored.
class RunStream {
public:
    static constexpr int STREAM_VERSION = 1;

    // What run_end says; `seen` stays false until it arrives.
    struct End {
        bool seen = false;
        std::string result;      // "ok", "failed" or "interrupted"
        int exit = -1;           // trelvo's own exit status, -1 when not given
        std::string firstError;  // "" when none
        std::string errorClass;  // "" when none
        std::string log;         // "" when the run wrote none
    };

    // The script's lines give the number of steps and each line's step number.
    explicit RunStream(const std::vector<std::string>& scriptLines);

    // Takes the next piece of the stream; a line counts once its newline has arrived.
    void feed(const std::string& text);
    // The stream has ended: a last line without newline counts too.
    void finish();

    // The step's line as trelvo echoed it; "" before the first step.
    const std::string& currentLine() const { return current; }
    // Commands reached so far, and in the script (lines that are neither empty nor comments).
    unsigned step() const { return reached; }
    unsigned steps() const { return commands; }
    // Incremented whenever the run begins another step.
    unsigned moves() const { return moveCount; }
    // Data bytes of the current step's transfer; total is 0 when it reported none.
    std::uint64_t done() const { return doneBytes; }
    std::uint64_t total() const { return totalBytes; }
    // The stream's version from run_begin; 0 before it, -1 when it gave none.
    int version() const { return streamVersion; }
    const End& end() const { return ending; }
    // Each image the run read: its file and SHA-256, in order.
    const std::vector<std::pair<std::string, std::string>>& images() const { return imageList; }

    // The script's lines; throws std::runtime_error when it cannot be read.
    static std::vector<std::string> readScript(const std::string& path);

private:
    void takeLine(const std::string& line);

    std::vector<unsigned> stepAt;  // commands up to and including each script line
    unsigned commands = 0;
    std::string pending;
    bool overlong = false;  // the pending line was cut; the rest of it is dropped
    std::string current;
    unsigned reached = 0;
    unsigned moveCount = 0;
    std::uint64_t doneBytes = 0;
    std::uint64_t totalBytes = 0;
    int streamVersion = 0;
    End ending;
    std::vector<std::pair<std::string, std::string>> imageList;
};
