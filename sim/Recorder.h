#pragma once

#include <cstdint>
#include <iosfwd>

#include "Protocol.h"

namespace sim {

// Writes the event record: one line per event, flushed at once so a reader sees it immediately
// (or, while held, as soon as the hold ends).
//   line RATE               the line rate changed (also the first rate seen)
//   frame RATE XX XX ...    bytes received as one frame (or lone byte), RATE at its start
//   ack XX                  acknowledgement sent
//   answer XX XX ...        answer frame sent
class Recorder {
public:
    Recorder() = default;  // records nothing
    explicit Recorder(std::ostream& out) : out(&out) {}

    void line(uint32_t rate);
    void frame(uint32_t rate, const Bytes& bytes);
    void ack(uint8_t value);
    void answer(const Bytes& bytes);

    // While held, lines are kept back and flushed together when the hold ends: one write for
    // a frame and its answers, made before their bytes go out.
    void hold(bool on);

private:
    void ended();  // a line was written

    std::ostream* out = nullptr;
    bool holding = false;
};

}  // namespace sim
