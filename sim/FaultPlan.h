#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// One --fault WHEN:WHAT rule.
struct FaultRule {
    enum class Trigger {
        Frame,    // the Nth frame received (start-up bytes not counted)
        Command,  // frames with a command code, every one or only the Kth
    };
    enum class Action { NoAck, Ack, Status, Drop, BadCrc, Delay, Stall, Garbage, Short, LongLen };

    Trigger trigger = Trigger::Frame;
    uint32_t frame = 0;       // Trigger::Frame: N, from 1
    uint8_t command = 0;      // Trigger::Command: the code
    uint32_t occurrence = 0;  // Trigger::Command: K from 1; 0 for every occurrence
    Action action = Action::NoAck;
    uint32_t value = 0;  // byte for Ack/Status, milliseconds for Delay and Stall

    // Parses "frame=N:WHAT" or "cmd=0xNN[#K]:WHAT"; throws std::invalid_argument with the reason.
    static FaultRule parse(const std::string& text);
};

// Everything the rules matching one frame ask for.
struct FaultEffects {
    bool noAck = false;
    std::optional<uint8_t> ack;     // send this acknowledgement and nothing else
    std::optional<uint8_t> status;  // answer with this status, command not executed
    bool drop = false;              // acknowledge, but send no answer
    bool badCrc = false;
    bool garbage = false;  // answer's first byte 0x55
    bool shortAnswer = false;
    bool longLength = false;  // length field 0xFFFF
    uint32_t delayMs = 0;
    uint32_t stallMs = 0;  // holds back the acknowledgement and all behind it
};

// Keeps the rules and the counts they depend on.
class FaultPlan {
public:
    FaultPlan() = default;
    explicit FaultPlan(std::vector<FaultRule> rules) : rules(std::move(rules)) {}

    // Call once per received frame other than a start-up byte, in order. `command` is the frame's
    // command code when it was accepted (right checksum), empty otherwise.
    FaultEffects next(std::optional<uint8_t> command);

private:
    std::vector<FaultRule> rules;
    uint32_t frames = 0;
    std::map<uint8_t, uint32_t> occurrences;  // per command code
};

}  // namespace sim
