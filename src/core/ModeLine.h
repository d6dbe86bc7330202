#pragma once
// A MODE line's tokens and the rules that make a connection of them: the family, protocol,
// rate, device and option words in any order, then the refusals in their order. The same
// reading serves the MODE command, which writes its notes, and the check of a run before its
// first connection, which writes nothing.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/Records.h"

class Util;

class ModeLine {
public:
    // Reads the tokens after the word MODE; nothing is refused yet.
    ModeLine(const std::vector<std::string>& tokens, Util& util);

    // The connection the tokens give, starting from `previous` (fields no token sets keep its
    // values). `deviceOverride` is TRELVO_DEVICE ("" for none). Throws the MODE refusals in
    // their order. `note` receives the defaulted protocol's line, `announce` the defaulted
    // rate's lines as the rate rule words them; either may be empty.
    ModeParams settle(ModeParams previous, const std::string& deviceOverride,
                      const std::function<void(const std::string&)>& note,
                      const std::function<void(const std::string&)>& announce) const;

    // A rate written in the line that the protocol does not take, so the line runs at the
    // protocol's default; "" when none was written or one was taken. Read after settle().
    std::string refusedRate(Protocol protocol) const;
    // The warning for it, and the refusal a strict run gives it.
    std::string refusedRateWarning(Protocol protocol) const;
    std::string refusedRateError(Protocol protocol) const;

    // The lines after the refusals, saying what the line takes.
    std::vector<std::string> familyWordsDetail() const;
    static std::vector<std::string> comPortDetail();

private:
    // A rate of the protocol's own kind was written (always, for USB).
    bool rateSeen(Protocol protocol) const;

    Util& util;
    ModeParams read;
    bool familySeen = false;
    bool cryptoWordSeen = false;
    bool protocolSeen = false;
    bool portSeen = false;
    bool uartSeen = false;
    bool i2cSeen = false;
    bool spiSeen = false;
    uint32_t rateValue = 0;
    std::string lastRateToken;  // the last token that reads as a number, taken or not
};
