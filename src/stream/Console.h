#pragma once
// What the run shows and logs: messages coloured by their prefix, the quiet switch, the log
// file, the byte trace of each exchange, the speed report and the progress line. It only
// prints: what a message means for the run is for its caller to decide.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "stream/LogFile.h"
#include "stream/ProgressLine.h"

class Util;

class Console {
public:
    enum class Kind { Plain, Success, Error };
    enum class Direction { Sent, Received };

    // `colour` false writes no escapes at all; `progressShown` false draws no progress line.
    Console(const Util& util, std::ostream& out, std::ostream& progressOut, bool progressShown,
            bool colour);
    // Leaves the terminal in its own attributes when a colour was written.
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // By the prefix, letter case aside: "[SUCCESS_MESSAGE]", "[ERROR_MESSAGE]" or
    // "[ACK_ERROR_MESSAGE]"; anything else is plain.
    Kind kindOf(const std::string& message) const;
    // One message: into the log (a success prefix dropped), then onto the console: errors in
    // red with their prefix, also when quiet; the rest only when not quiet. `indent` leads
    // with a tab. A control character in it (ESC, BEL, ...) is written as \xHH, in both.
    void write(const std::string& message, bool indent);
    // A message that ends the run: an error line whatever its prefix says (red, shown when
    // quiet, counted); its text is written as it is.
    void writeError(const std::string& message, bool indent);
    // A line that says more about the error line before it: in its colour, also when quiet,
    // logged; not counted.
    void writeDetail(const std::string& message, bool indent);
    // Text as it is, on the console alone, also when quiet: notes that were never logged
    // (a defaulted rate, the loader's start-up) and the help texts.
    void writeUnlogged(const std::string& text);
    // Error lines shown so far, the log's own failure among them.
    unsigned errorLineCount() const;
    // Shows the log's failure line (LogFile::takeFailure) as an error line, once. Messages
    // and traces do it themselves; a caller that opens or closes the log calls it after.
    void reportLogFailure();
    // The log's failure line once it was shown, for whoever decides what it means for the
    // run; "" before and on every later call.
    std::string takeShownLogFailure();

    // Colour escapes from here on, or none.
    void setColour(bool wanted);
    void setQuiet(bool quiet);
    bool quiet() const;
    LogFile& log();
    const LogFile& log() const;

    // The packet sent, then (when rxCount is not 0) the bytes received in this exchange.
    // Sent bytes in [maskFrom, maskFrom + maskCount) are shown as "[**] " (secrets).
    void traceExchange(const std::vector<uint8_t>* tx, const std::vector<uint8_t>* rx,
                       uint32_t rxStart, uint32_t rxCount, uint32_t maskFrom, uint32_t maskCount);
    // One trace: a tab, at most 16 items a line, a newline; an empty buffer gives a newline.
    void traceBytes(const std::vector<uint8_t>* buffer, uint32_t start, uint32_t count,
                    Direction direction, uint32_t maskFrom, uint32_t maskCount);
    // Elapsed time and speed of a transfer, two success lines.
    void speedReport(double seconds, uint32_t bytes, bool isRead);

    // Drawn only when shown and not quiet; never logged. Every message clears it first.
    // A progress line would be drawn: a terminal, and not quiet.
    bool progressShown() const;
    void progressStart(const std::string& what, uint64_t total);
    void progressUpdate(uint64_t done);
    void progressEnd();

private:
    void writeAs(const std::string& message, bool indent, Kind kind, bool counted = true);
    void writeTrace(const std::string& text, bool white);
    void showErrorLine(const std::string& line, bool counted = true);
    void writeColour(const char* escape);

    const Util& util;
    std::ostream& out;
    ProgressLine progress;
    LogFile logFile;
    bool colour;
    bool colourWritten = false;  // the console's attributes need a reset at the end
    bool enQuiet = false;
    unsigned errorLines = 0;
    std::string shownLogFailure;  // shown and not taken yet
};
