#pragma once
// What the environment asks of a run (TRELVO_* variables), read once at the start.

#include <stdexcept>
#include <string>
#include <vector>

#include "util/Records.h"
#include "util/UsageError.h"

struct RunEnvironment {
    bool strict = false;       // TRELVO_STRICT: the first error line ends the run, status 1
    std::string device;        // TRELVO_DEVICE: replaces the serial device of every MODE line
    std::string events;        // TRELVO_EVENTS: where the run's JSON Lines events go
    std::string unitDataText;  // TRELVO_UNIT_DATA as given
    std::vector<DataBlock> unitData;  // and as runs of bytes (UnitDataText), for RX_UNIT_DATA
    std::string journal;              // TRELVO_JOURNAL: where the run appends its traceability line
    // TRELVO_SETTLE_MS: each of a serial connection's two pauses after setting its rate
    uint32_t settleMs = ModeParams::DEFAULT_SETTLE_MS;
    bool exitZero = false;  // TRELVO_EXIT_ZERO: a default run that wrote an error line exits 0
    enum class Colour { Terminal, Always, Never };
    Colour colour = Colour::Terminal;  // TRELVO_COLOR (always, never, auto), NO_COLOR

    // Colour escapes for standard output, which is a terminal or not.
    bool colourWanted(bool terminal) const;

    // The settings of this process's environment. Throws UsageError for a value that says
    // neither yes nor no.
    static RunEnvironment fromProcess();
    // TRELVO_STRICT's words: 1, true, yes, on for on; 0, false, no, off or empty for off (any
    // letter case); anything else is refused.
    static bool strictValue(const std::string& value);
    // The same words for any switch named `name`.
    static bool switchValue(const std::string& name, const std::string& value);
    // TRELVO_COLOR: always, never, or auto or empty for a terminal's choice (any letter case);
    // NO_COLOR set and not empty is never, unless TRELVO_COLOR says always.
    static Colour colourValue(const char* trelvoColor, const char* noColor);
    // TRELVO_SETTLE_MS: a whole number of milliseconds up to MAX_SETTLE_MS, digits only; empty
    // is the default. Throws UsageError for anything else.
    static constexpr uint32_t MAX_SETTLE_MS = 60000;
    static uint32_t settleValue(const std::string& value);
};
