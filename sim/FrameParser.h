#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "Protocol.h"
#include "SimClock.h"

namespace sim {

// One piece of host input as the loader sees it: a frame, a refused start, a probe byte or noise.
struct ReceivedUnit {
    enum class Kind {
        Frame,        // complete, checksum right; earns ACK_OK
        BadChecksum,  // complete, checksum wrong; earns ACK_BAD_CHECKSUM
        Refused,  // bad header byte, zero or excessive length; ack given after the line went idle
        StartupByte,  // lone 0xFF of the 32-bit family; earns ACK_OK
        Incomplete,   // bytes stopped arriving mid-frame; no answer
        Garbled,      // arrived at a line rate the loader does not listen at; no answer
    };
    Kind kind;
    Bytes bytes;  // every byte taken from the line for this unit
    uint8_t ack;  // acknowledgement the unit earns (unused for Incomplete and Garbled)

    // Frame payload (between length and checksum); empty unless the header was complete.
    Bytes payload() const;
};

// Splits the host's byte stream into units. Time comes from the caller, so tests need no clock.
class FrameParser {
public:
    static constexpr auto RESYNC_IDLE_MS =
        std::chrono::milliseconds(20);  // quiet line ends a discard
    static constexpr auto FRAME_TIMEOUT_MS =
        std::chrono::milliseconds(100);  // gap that abandons a frame

    // bufferSize: largest payload accepted; startupByte: whether a lone 0xFF is the start-up probe.
    FrameParser(size_t bufferSize, bool startupByte);

    // Takes one byte that was complete on the line at `at`. `understood` is looked at only when the
    // byte starts a new unit: false turns the whole unit into noise. Returns the units this
    // finished (a time-out of the previous one may come first).
    std::vector<ReceivedUnit> feed(uint8_t byte, TimePoint at, bool understood);

    // Ends a discard or abandons a stalled frame once enough quiet time has passed.
    std::vector<ReceivedUnit> tick(TimePoint now);

    // No unit in progress: the next byte starts one.
    bool idle() const { return state == State::Idle; }

    // When tick() next has something to do; empty when idle.
    std::optional<TimePoint> deadline() const;

    // Wraps a payload into a frame: header, length low/high, payload, CRC low/high.
    static Bytes encode(const Bytes& payload);

private:
    enum class State { Idle, Header, Body, Discard };

    ReceivedUnit finish(ReceivedUnit::Kind kind, uint8_t ack);
    void startDiscard(uint8_t ack, bool garbled);

    size_t bufferSize;
    bool startupByte;
    State state = State::Idle;
    Bytes bytes;
    size_t needed = 0;
    uint8_t discardAck = proto::ACK_BAD_HEADER;
    bool garbled = false;
    TimePoint last{};
};

}  // namespace sim
