#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "FaultPlan.h"
#include "Loader.h"
#include "Memory.h"

namespace sim {

// A command line the simulator cannot run with; the text tells the user why.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Everything the command line chose.
struct Options {
    Family family = Family::Bits16;
    std::string link;  // pseudo-terminal link; empty when the USB front end is chosen
    std::string usb;   // socket of the USB front end; empty when the terminal is chosen
    MemoryKind memory = MemoryKind::Flash;
    std::optional<uint32_t> rate;  // expected line rate; empty: adopt the first one seen
    Bytes password;                // filled with the family's default when not given
    std::array<uint32_t, 4> factoryWords{Loader::DEFAULT_FACTORY_WORD, Loader::DEFAULT_FACTORY_WORD,
                                         Loader::DEFAULT_FACTORY_WORD,
                                         Loader::DEFAULT_FACTORY_WORD};
    std::string record;  // empty: no record
    std::string stamps;  // empty: no time stamps
    std::string load;
    std::string save;
    bool lineTiming = false;
    bool parity = false;
    bool usbUnpadded = false;  // answer reports only as long as their content, unlike a device
    std::vector<FaultRule> faults;
    bool help = false;  // --help: print helpText() and nothing else

    // Arguments after the program name. Throws UsageError.
    static Options parse(const std::vector<std::string>& args);
    static std::string helpText();
};

}  // namespace sim
