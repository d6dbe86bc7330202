#pragma once
// What one command came to. The executors return it; the script loop and the command-line
// steps decide what follows (the next line, a strict stop).

#include <cstdint>
#include <optional>
#include <string>

// Why a command failed, for machines reading the run's events.
enum class ErrorClass {
    None,
    Link,     // no answer, time-out, device cannot be opened, transport failure
    Access,   // wrong password, locked loader
    Verify,   // CRC mismatch, failed verification
    Input,    // image, script, password or custom-command file
    Refused,  // a status or acknowledgement error of the loader for another reason
    Usage,    // a parameter or option the program refuses
};

struct Outcome {
    enum class Kind {
        Done,    // every exchange was answered as hoped
        Failed,  // an error line was written
    };

    Kind kind = Kind::Done;
    std::string error;  // the first error line, as written; empty when done
    ErrorClass errorClass = ErrorClass::None;
    uint64_t bytes = 0;  // data bytes moved
    // CRC checks: what was expected (when given) and what the target calculated (when it said).
    std::optional<uint32_t> crcExpected;
    std::optional<uint32_t> crcCalculated;
    std::string file;       // dumps: the file written
    bool complete = false;  // dumps: every byte asked for arrived
    // A write of an image's changed segments: its entries left as the target held them, the
    // segment erases done and the entries written whole.
    struct Segments {
        unsigned skipped = 0;
        unsigned erased = 0;
        unsigned written = 0;
    };
    std::optional<Segments> segments;

    static Outcome done() { return {}; }
    // A failure whose first error line is `line`.
    static Outcome failed(const std::string& line, ErrorClass errorClass) {
        Outcome outcome;
        outcome.kind = Kind::Failed;
        outcome.error = line;
        outcome.errorClass = errorClass;
        return outcome;
    }

    bool ok() const { return kind == Kind::Done; }
};
