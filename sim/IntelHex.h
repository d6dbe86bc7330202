#pragma once

#include <iosfwd>
#include <string>

#include "Memory.h"

namespace sim {

// Intel HEX images in and out of the simulated memory.
class IntelHex {
public:
    // Record types 00 (data), 01 (end), 02 and 04 (address bases); 03 and 05 (start address) are
    // ignored. Throws std::runtime_error naming the line for any malformed record or a missing end.
    static void read(std::istream& in, Memory& memory);

    // Every stretch of non-erased bytes as data records of at most 16 bytes, a type 04 record
    // before each change of the upper 16 address bits, then the end record.
    static void write(std::ostream& out, const Memory& memory);

    static void readFile(const std::string& path, Memory& memory);
    static void writeFile(const std::string& path, const Memory& memory);
};

}  // namespace sim
