#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "FaultPlan.h"
#include "FrameParser.h"
#include "Loader.h"
#include "Recorder.h"
#include "SimClock.h"

namespace sim {

// Bytes for the host, to go out no earlier than `delay` after the input that caused them.
struct Outgoing {
    Bytes bytes;
    std::chrono::milliseconds delay{0};
};

// The loader's side of the serial conversation, free of any terminal: bytes in, bytes out.
class Session {
public:
    static constexpr uint32_t RATE_TOLERANCE_PERCENT = 3;  // beyond this a UART reads garbage

    // expectedRate: rate the host must use; empty adopts the rate of the first unit received.
    Session(Family family, Loader& loader, FaultPlan& faults, Recorder& recorder,
            std::optional<uint32_t> expectedRate);

    // One byte complete on the line at `at`, sent at `lineRate` (0: unknown, always understood).
    std::vector<Outgoing> receive(uint8_t byte, TimePoint at, uint32_t lineRate);

    // Lets time-outs of the frame parser run.
    std::vector<Outgoing> tick(TimePoint now);

    std::optional<TimePoint> deadline() const { return parser.deadline(); }
    std::optional<uint32_t> expectedRate() const { return expected; }

private:
    std::vector<Outgoing> handle(const ReceivedUnit& unit);
    std::vector<Outgoing> handleAll(const std::vector<ReceivedUnit>& units);
    bool understood(uint32_t lineRate);
    Outgoing ack(uint8_t value);
    Outgoing answer(const Bytes& payload, const FaultEffects& effects);
    // Holds back everything the frame gets, acknowledgement first, by the stall of `effects`.
    static std::vector<Outgoing> stalled(std::vector<Outgoing> out, const FaultEffects& effects);

    FrameParser parser;
    Loader& loader;
    FaultPlan& faults;
    Recorder& recorder;
    std::optional<uint32_t> initial;
    std::optional<uint32_t> expected;
    uint32_t unitRate = 0;  // line rate when the unit in progress began
};

}  // namespace sim
