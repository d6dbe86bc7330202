#pragma once
// The names of the environment variables the program reads; the gang runner sets them for each
// run it starts. Header only.

namespace environment_names {

inline constexpr const char* STRICT = "TRELVO_STRICT";        // the first error line ends the run
inline constexpr const char* DEVICE = "TRELVO_DEVICE";        // the serial device of every MODE
inline constexpr const char* EVENTS = "TRELVO_EVENTS";        // where the events go
inline constexpr const char* UNIT_DATA = "TRELVO_UNIT_DATA";  // what RX_UNIT_DATA writes
inline constexpr const char* JOURNAL = "TRELVO_JOURNAL";      // the traceability journal
inline constexpr const char* EXIT_ZERO = "TRELVO_EXIT_ZERO";  // status 0 after error lines
inline constexpr const char* COLOR = "TRELVO_COLOR";          // colour escapes: always, never, auto
inline constexpr const char* SETTLE_MS = "TRELVO_SETTLE_MS";  // a serial line's settling pauses
inline constexpr const char* NO_COLOR = "NO_COLOR";           // no colour escapes

}  // namespace environment_names
