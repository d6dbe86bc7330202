/*
 * Parses fault rules written as WHEN:WHAT and works out which of them apply to each frame. A rule
 * triggers on a frame's position or on a command code, optionally at one particular occurrence of
 * that code. The plan counts frames and commands as they come, compares the counts with its rules
 * and merges the matches into one set of effects. The counts live in the plan, so the outcome
 * depends on the order of the calls.
 */
#include "FaultPlan.h"

#include "NumberText.h"

#include <stdexcept>

namespace sim {

namespace {

// Turns the status of readNumber into an exception whose text names the value through `what`. The
// maximum is itself 32 bits wide, so the final cast loses nothing once the status is Ok.
uint32_t number(const std::string& text, int base, uint32_t max, const std::string& what) {
    uint64_t value = 0;
    switch (readNumber(text, base, max, 10, value)) {
        case NumberStatus::NotANumber:
            throw std::invalid_argument(what + " '" + text + "' is not a number");
        case NumberStatus::OutOfRange:
            throw std::invalid_argument(what + " '" + text + "' is too large");
        case NumberStatus::Ok:
            break;
    }
    return static_cast<uint32_t>(value);
}

// Fault actions. Columns: word, action, whether it takes "=value".
struct ActionWord {
    const char* word;
    FaultRule::Action action;
    bool takesValue;
};
constexpr ActionWord ACTIONS[] = {
    {"noack", FaultRule::Action::NoAck, false},   {"ack", FaultRule::Action::Ack, true},
    {"status", FaultRule::Action::Status, true},  {"drop", FaultRule::Action::Drop, false},
    {"badcrc", FaultRule::Action::BadCrc, false}, {"delay", FaultRule::Action::Delay, true},
    {"stall", FaultRule::Action::Stall, true},    {"garbage", FaultRule::Action::Garbage, false},
    {"short", FaultRule::Action::Short, false},   {"longlen", FaultRule::Action::LongLen, false},
};

// The limit for delay and stall alike, ten minutes in milliseconds.
constexpr uint32_t DELAY_MAX_MS = 600000;

}  // namespace

// Splits at the first colon, then reads the trigger and the action separately. Throws
// std::invalid_argument for text it does not accept. For example, "cmd=0x31#2:delay=50" delays the
// answer to the second frame with command 0x31 by 50 ms.
FaultRule FaultRule::parse(const std::string& text) {
    FaultRule rule;
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        throw std::invalid_argument("expected WHEN:WHAT");
    }
    const std::string when = text.substr(0, colon);
    const std::string what = text.substr(colon + 1);

    if (when.rfind("frame=", 0) == 0) {
        rule.trigger = Trigger::Frame;
        rule.frame = number(when.substr(6), 10, UINT32_MAX, "frame number");
        // next() counts a frame before comparing, so a rule for frame 0 could never match.
        if (rule.frame == 0) {
            throw std::invalid_argument("frames are counted from 1");
        }
    } else if (when.rfind("cmd=", 0) == 0) {
        rule.trigger = Trigger::Command;
        const std::string code = when.substr(4);
        const size_t hash = code.find('#');
        // Without '#', the position is npos and substr takes the whole rest as the code.
        rule.command = static_cast<uint8_t>(number(code.substr(0, hash), 16, 0xFF, "command code"));
        if (hash != std::string::npos) {
            rule.occurrence = number(code.substr(hash + 1), 10, UINT32_MAX, "occurrence");
            // Zero is refused because next() reads occurrence 0 as "at any occurrence", which is
            // written by leaving out #K.
            if (rule.occurrence == 0) {
                throw std::invalid_argument("occurrences are counted from 1");
            }
        }
    } else {
        throw std::invalid_argument("WHEN must be frame=N or cmd=0xNN[#K]");
    }

    const size_t equals = what.find('=');
    // Without '=', the position is npos and the word is the whole text.
    const std::string word = what.substr(0, equals);
    for (const ActionWord& entry : ACTIONS) {
        if (word != entry.word) {
            continue;
        }
        // Both sides are booleans, so this catches a missing value as well as an unwanted one:
        // "ack" and "drop=1" are both refused.
        if (entry.takesValue != (equals != std::string::npos)) {
            throw std::invalid_argument(entry.takesValue ? "'" + word + "' needs =value"
                                                         : "'" + word + "' takes no value");
        }
        rule.action = entry.action;
        if (entry.takesValue) {
            const std::string value = what.substr(equals + 1);
            // Times are read as decimal milliseconds and the other values as hexadecimal bytes, so
            // "delay=10" means ten but "ack=10" means 0x10.
            const bool time = entry.action == Action::Delay || entry.action == Action::Stall;
            rule.value =
                time ? number(value, 10, DELAY_MAX_MS, word) : number(value, 16, 0xFF, "byte");
        }
        return rule;
    }
    throw std::invalid_argument(
        "unknown fault '" + what +
        "' (noack, ack=0xNN, status=0xNN, drop, badcrc, delay=MS, stall=MS, garbage, short, "
        "longlen)");
}

// Call this exactly once for each frame, in order, because every call advances the counts. A frame
// without a command moves the frame count but no occurrence count, and command rules cannot match
// it.
FaultEffects FaultPlan::next(std::optional<uint8_t> command) {
    ++frames;
    uint32_t occurrence = 0;
    if (command) {
        // Incremented before use, so the first frame with a command has occurrence 1. Each code
        // has its own count: after 0x31, 0x32, 0x31 the last one is occurrence 2 of 0x31.
        occurrence = ++occurrences[*command];
    }
    FaultEffects effects;
    // All rules are tried, and several may match one frame. Their effects combine, so the order of
    // the rules matters just where two of them set the same byte.
    for (const FaultRule& rule : rules) {
        const bool matches = rule.trigger == FaultRule::Trigger::Frame
                                 ? rule.frame == frames
                                 : command && *command == rule.command &&
                                       (rule.occurrence == 0 || rule.occurrence == occurrence);
        if (!matches) {
            continue;
        }
        switch (rule.action) {
            case FaultRule::Action::NoAck:
                effects.noAck = true;
                break;
            case FaultRule::Action::Ack:
                // A later matching rule replaces this value, and the same holds for the status.
                effects.ack = static_cast<uint8_t>(rule.value);
                break;
            case FaultRule::Action::Status:
                effects.status = static_cast<uint8_t>(rule.value);
                break;
            case FaultRule::Action::Drop:
                effects.drop = true;
                break;
            case FaultRule::Action::BadCrc:
                effects.badCrc = true;
                break;
            case FaultRule::Action::Delay:
                // Times add up: rules with delay=100 and delay=50 on one frame give 150 ms.
                effects.delayMs += rule.value;
                break;
            case FaultRule::Action::Stall:
                effects.stallMs += rule.value;
                break;
            case FaultRule::Action::Garbage:
                effects.garbage = true;
                break;
            case FaultRule::Action::Short:
                effects.shortAnswer = true;
                break;
            case FaultRule::Action::LongLen:
                effects.longLength = true;
                break;
        }
    }
    return effects;
}

}  // namespace sim
