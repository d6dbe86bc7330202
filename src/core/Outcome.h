#pragma once
// What one command came to. The executors return it; the script loop and the command-line
// steps decide what follows (the next line, a strict stop, the exit status).

#include <string>

struct Outcome {
    enum class Kind {
        Done,    // every exchange was answered as hoped
        Failed,  // an error line was written; the run may go on
        Stop,    // an error line was written and the run ends here (strict mode)
    };

    Kind kind = Kind::Done;
    std::string error;  // the first error line, as written; empty when done

    static Outcome done() { return {}; }
    static Outcome failed(const std::string& line) { return {Kind::Failed, line}; }
    static Outcome stop(const std::string& line) { return {Kind::Stop, line}; }

    bool ok() const { return kind == Kind::Done; }
};
