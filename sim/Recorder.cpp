/*
 * Formats protocol events as text lines, or ignores them when no stream was given. Flushing is
 * left to ended and hold.
 */
#include "Recorder.h"

#include <ostream>
#include <string>

namespace sim {

namespace {

std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : bytes) {
        // The space comes first, so the result can follow a tag directly: byte 0x3F gives " 3F",
        // and empty input leaves the tag alone.
        text += ' ';
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

}  // namespace

void Recorder::line(uint32_t rate) {
    if (out) {
        *out << "line " << rate << '\n';
        ended();
    }
}

void Recorder::frame(uint32_t rate, const Bytes& bytes) {
    if (out) {
        *out << "frame " << rate << hex(bytes) << '\n';
        ended();
    }
}

void Recorder::ack(uint8_t value) {
    if (out) {
        *out << "ack" << hex({value}) << '\n';
        ended();
    }
}

void Recorder::answer(const Bytes& bytes) {
    if (out) {
        *out << "answer" << hex(bytes) << '\n';
        ended();
    }
}

// Callers have checked the stream already, so it is used here without a test.
void Recorder::ended() {
    if (!holding) {
        out->flush();
    }
}

void Recorder::hold(bool on) {
    holding = on;
    if (!on && out) {
        out->flush();
    }
}

}  // namespace sim
