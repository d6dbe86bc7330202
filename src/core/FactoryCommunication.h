#pragma once

#include <memory>

#include "comm/CommInterface.h"
#include "util/Records.h"

class Util;

// Creates the transport of the protocol chosen by MODE (I2C and SPI use the serial one).
class FactoryCommunication {
public:
    // The transports keep `mode`, which must outlive them; `util` is the factories' common
    // argument and not needed here.
    std::unique_ptr<CommInterface> set(ModeParams* mode, Util* util) const;
    // The layout of the transport `set` creates for the protocol, before it exists.
    static AnswerLayout layoutOf(Protocol protocol);
};
